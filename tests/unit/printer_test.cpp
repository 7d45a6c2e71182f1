/*
 * Checks the emulated printer, which appends each character sent to it to a host file named in the
 * settings and reports through a status byte whether that file can be written. Tests choose a path
 * in a scratch directory, call the status or output function, and read the file back.
 */
#include "platform/dos/printer.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

using testing_support::file_exists;
using testing_support::list_directory;
using testing_support::read_file;
using testing_support::write_file;

class Printer : public ::testing::Test {
protected:
    // The new name applies from the next printer call, so a test can switch files midway.
    void use_printer_file(const std::string& file) { platform::settings().printer.file = file; }
    void print(const std::string& text) {
        for (char c : text) dos_printer_output(c);
    }
    testing_support::scratch_directory dir;
};

TEST_F(Printer, StatusIsReadyOnlyWhenItsFileCanBeAppendedTo) {
    struct {
        const char* name;
        std::string file;
        int printer;
        uint8_t status;
    } cases[] = {
        {"no printer file", "", 0, 0x30},
        {"a directory", dir.path(), 0, 0x08},
        {"a missing directory", dir.file("nowhere/prn.txt"), 0, 0x08},
        {"a good file", dir.file("prn.txt"), 0, 0x90},
        {"the second printer", dir.file("prn.txt"), 1, 0x30},
    };
    // A second printer gives the same status as having no file, even though its path is good.
    for (const auto& c : cases) {
        use_printer_file(c.file);
        EXPECT_EQ(bios_printer_status(c.printer), c.status) << c.name;
    }
    // Asking for the status creates the file but leaves it empty.
    EXPECT_EQ(read_file(dir.file("prn.txt")), "");
}

TEST_F(Printer, ReadyStatusLeavesWhatWasPrintedAlone) {
    write_file(dir.file("prn.txt"), "earlier report\r");
    use_printer_file(dir.file("prn.txt"));
    EXPECT_EQ(bios_printer_status(0), printer_ready);
    EXPECT_EQ(read_file(dir.file("prn.txt")), "earlier report\r");
}

TEST_F(Printer, EveryCharacterIsAppendedAsSent) {
    write_file(dir.file("prn.txt"), "X");
    use_printer_file("prn.txt");  // relative to the current directory
    const std::string line = "@03 91 097 09:05    1>    0> 2 @\r";
    print(line);
    print("* * END OF DATA * *\r");
    // The length of 3 keeps the zero byte, which would otherwise end the string.
    print(std::string("\n\0\xff", 3));
    EXPECT_EQ(read_file(dir.file("prn.txt")), "X" + line + "* * END OF DATA * *\r" + std::string("\n\0\xff", 3));
}

TEST_F(Printer, CharactersToAPrinterThatIsNotThereAreLost) {
    use_printer_file("");
    print("lost\r");
    EXPECT_TRUE(list_directory(dir.path()).empty());
    use_printer_file(dir.file("nowhere/prn.txt"));
    print("lost\r");
    EXPECT_FALSE(file_exists(dir.file("nowhere/prn.txt")));
}

}  // namespace
