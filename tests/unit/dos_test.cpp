/*
 * Exercises the DOS-style file layer against real files: opening, replacing, naming, permissions
 * and the directory lock. A test goes in through a DOS name such as D:F and then checks the
 * outcome through the host path of the same file, so both views have to agree. A sentinel file
 * beside the drive's folder shows whether a write has escaped. Work that needs a size limit or a
 * competing process runs in a child process, because limits and locks taken there must not stay
 * with the test process.
 */
#include "platform/dos/dos.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::write_file;

// Drive D: is the folder data of the scratch directory; what lies beside it
// is outside every drive the tests write to.
class DosFiles : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir(data.c_str(), 0755);
        platform::settings().drives.directory['D' - 'A'] = data;
        write_file(sentinel, "nothing may change this\n");
    }

    // Reports success only if the open, the full write and the close all succeed. The close counts
    // because a replacement takes effect, or fails, there. It also runs after a short write, so
    // the stream is not leaked. When the open fails, errno is left for the caller to check.
    bool written(const char* dos_name, const char* mode, const std::string& text) {
        FILE* f = dos_fopen(dos_name, mode);
        if (f == nullptr) return false;
        bool all = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        return std::fclose(f) == 0 && all;
    }

    // Must stay declared before the two paths below: members are initialised in order of
    // declaration, and both call dir.file.
    testing_support::scratch_directory dir;
    const std::string data = dir.file("data");
    const std::string sentinel = dir.file("sentinel");
};

TEST_F(DosFiles, NothingThatWritesGoesThroughALink) {
    const std::string nowhere = dir.file("nowhere");
    // Each mode meets a link to an existing file and a dangling one. The dangling link matters
    // because an open that creates files could otherwise make the target outside the drive.
    for (const char* mode : {"r+b", "ab", "a", "wbx", "wb", "w"}) {
        for (const std::string& target : {sentinel, nowhere}) {
            SCOPED_TRACE(std::string(mode) + " through a link to " + target);
            ASSERT_EQ(symlink(target.c_str(), (data + "/F").c_str()), 0);
            // Cleared so that an error number left by an earlier call cannot satisfy the check for
            // ELOOP.
            errno = 0;
            EXPECT_EQ(dos_fopen("D:F", mode), nullptr);
            EXPECT_EQ(errno, ELOOP);
            EXPECT_STREQ(dos_refusal(errno), "a symbolic link, which is not followed");
            EXPECT_EQ(read_file(sentinel), "nothing may change this\n");
            EXPECT_FALSE(file_exists(nowhere));
            EXPECT_FALSE(file_exists(data + "/F.new"));
            ASSERT_EQ(unlink((data + "/F").c_str()), 0);
        }
    }
    // Reading follows it: the control file or the station file may be a link.
    ASSERT_EQ(symlink(sentinel.c_str(), (data + "/F").c_str()), 0);
    FILE* f = dos_fopen("D:F", "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

TEST_F(DosFiles, ANewFileTakesNoNameThatIsInUse) {
    write_file(data + "/F", "old");
    errno = 0;
    EXPECT_EQ(dos_fopen("D:F", "wbx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(data + "/F"), "old");
    EXPECT_TRUE(written("D:G", "wbx", "new"));
    EXPECT_EQ(read_file(data + "/G"), "new");
}

TEST_F(DosFiles, AReplacementTakesThePlaceOfTheOldFileOnlyWhenWhole) {
    write_file(data + "/F", "old contents");
    FILE* f = dos_fopen("D:F", "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    // The flush pushes the text out of the stdio buffer. Without it, the old contents could still
    // be there merely because nothing had been written yet.
    std::fflush(f);
    EXPECT_EQ(read_file(data + "/F"), "old contents");
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(read_file(data + "/F"), "new");
    EXPECT_FALSE(file_exists(data + "/F.new"));

    // The system lets the new file have 4 bytes only.
    EXPECT_EXIT(
        {
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 4;
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_IGN);
            std::exit(written("D:F", "wb", "far too long") ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(data + "/F"), "new");
    EXPECT_FALSE(file_exists(data + "/F.new"));
}

// What counts is the route, not just the place where the name ends. SUB\..\F goes down one level
// and back up to the root, which is allowed, while SUB\..\..\F goes one level above it and is
// refused with EXDEV.
TEST_F(DosFiles, NamesThatLeaveTheirDriveAreNotWritten) {
    ASSERT_EQ(mkdir((data + "/SUB").c_str(), 0755), 0);
    struct {
        const char* name;
        bool inside;
    } cases[] = {
        {"D:F", true},
        {"D:\\SUB\\..\\F", true},
        {"D:.\\SUB\\.\\F", true},
        {"D:..\\F", false},
        {"D:\\SUB\\..\\..\\F", false},
        {"D:SUB/../../F", false},
        {"D:\\..\\data\\F", false},  // back into the drive, but by way of its parent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dos_name_stays_on_drive(c.name), c.inside);
        errno = 0;
        EXPECT_EQ(written(c.name, "ab", "x"), c.inside);
        if (!c.inside) {
            EXPECT_EQ(errno, EXDEV);
        }
        // This is where D:..\F would land if it were followed, since the drive's root is the
        // folder data inside dir.
        EXPECT_FALSE(file_exists(dir.file("F")));
        // Append mode makes the file when it is missing, so it is removed to let the next case
        // start without it.
        std::remove((data + "/F").c_str());
    }
    // The name read may lie anywhere: the operator names the control file.
    FILE* f = dos_fopen("D:..\\sentinel", "r");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

// The paths are judged by their text, as none of them is created here. In screens/../../x the
// depth goes 1, 0, -1, and the step below zero makes it leave.
TEST(DosPaths, RelativePathsThatStayInside) {
    for (const char* path : {"shot.png", "screens/shot.png", "a/../shot.png", "./a/./b"})
        EXPECT_TRUE(dos_path_stays_inside(path)) << path;
    for (const char* path : {"../shot.png", "a/../../shot.png", "/tmp/shot.png", "..", "screens/../../x"})
        EXPECT_FALSE(dos_path_stays_inside(path)) << path;
}

TEST_F(DosFiles, CreatedFilesTakeTheFileModeWhateverTheUmask) {
    // With a umask of 0 no permission bits are masked off, so a file made with the C library's
    // usual 0666 would show up as 0666 instead of the configured mode.
    testing_support::scoped_umask anyone_may_write(0);
    for (int file_mode : {0644, 0600}) {
        platform::settings().drives.file_mode = file_mode;
        for (const char* mode : {"ab", "wbx", "wb"}) {
            // to_string prints the mode in decimal, so 0644 appears in a failure message as 420
            // and 0600 as 384.
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(file_mode));
            ASSERT_TRUE(written("D:F", mode, "x"));
            struct stat st;
            ASSERT_EQ(stat((data + "/F").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(file_mode));
            std::remove((data + "/F").c_str());
        }
    }
}

// The lock file's contents: the holder's process id.
long pid_in(const std::string& lock_file) { return std::strtol(read_file(lock_file).c_str(), nullptr, 10); }

TEST_F(DosFiles, OneProcessAtATimeHoldsADirectory) {
    const std::string lock_file = data + "/" + dos_lock_file_name;
    // The file's presence alone must not count as a lock: the child below has to get the directory
    // although this file names another process.
    write_file(lock_file, "99999999\n");  // left by a run that was killed
    // The child reports on ready and waits on done, which fixes the order: lock taken, parent's
    // attempts refused, lock given up.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t other = fork();
    if (other == 0) {
        long holder = 0;
        char locked = dos_lock_directory("D:", &holder) == 0 ? 'y' : 'n';
        ssize_t told = write(ready[1], &locked, 1);
        char c;
        ssize_t heard = read(done[0], &c, 1);  // hold the lock until told
        // _exit skips the destructors and exit handlers, which would otherwise run in the child on
        // its copy of the test's state.
        _exit(told == 1 && heard >= 0 ? 0 : 1);
    }
    char locked = 'n';
    ASSERT_EQ(read(ready[0], &locked, 1), 1);
    ASSERT_EQ(locked, 'y');
    EXPECT_EQ(pid_in(lock_file), other);

    long holder = 0;
    EXPECT_EQ(dos_lock_directory("D:", &holder), EWOULDBLOCK);
    EXPECT_EQ(holder, other);
    EXPECT_EQ(dos_lock_directory("D:\\", &holder), EWOULDBLOCK);  // the same directory by another name
    EXPECT_EQ(dos_lock_directory("C:", &holder), 0);               // another one is free

    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    // Waiting for the child's end comes first, since the next attempt succeeds only once the
    // holder is gone.
    ASSERT_EQ(waitpid(other, &status, 0), other);
    // The lock went with its holder; its file is taken over.
    EXPECT_EQ(dos_lock_directory("D:", &holder), 0);
    EXPECT_EQ(pid_in(lock_file), getpid());
    EXPECT_EQ(dos_lock_directory("D:", &holder), 0);  // held already
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(DosFiles, ALinkInPlaceOfTheLockFileIsRefused) {
    ASSERT_EQ(symlink(sentinel.c_str(), (data + "/" + dos_lock_file_name).c_str()), 0);
    long holder = 0;
    EXPECT_EQ(dos_lock_directory("D:", &holder), ELOOP);
    // Had the link been followed, the holder's process id would have replaced the sentinel's text.
    EXPECT_EQ(read_file(sentinel), "nothing may change this\n");
}

}  // namespace
