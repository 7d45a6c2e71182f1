/*
 * Reports a failure that ends the run. e_error and e_error_message look the code up in the table,
 * whose two flags decide whether the text is logged as well as shown and whether the heaps are
 * dumped, and both finish in e_exit, so control does not come back to the caller. The heap dump
 * walks one heap with a callback that prints a line for a block and adds its size to shared
 * totals, which are written after the walk.
 */
#include "foundation/errors.h"

#include <cerrno>
#include <cstdlib>

#include "acquisition/buffer_manager.h"
#include "acquisition/buffers.h"
#include "display/screen.h"
#include "display/waveform.h"
#include "location/log_file.h"
#include "platform/dos/dos.h"
#include "platform/dos/heap.h"

// Searched from the top, so an entry placed after the one with code 0 would not be found; that
// last one also supplies the text for an unlisted code. Codes 124 to 126 are kept out of the log,
// and 125 and 126 report trouble with the log file itself. Codes 119 and 124 share a text and
// differ in that flag only.
const error_entry error_table[] = {
    {100, "Unable to allocate storage in DM_GET_NEW_BUFFER.", 1, 1},
    {101, "Cannot open .fft file.", 0, 1},
    {102, "Symmetric Research TMS32020/C25 board not found.", 0, 1},
    {103, "Requested aggregate frequency is too high.", 0, 1},
    {104, "Requested aggregate frequency is too low.", 0, 1},
    {105, "Aggregate buffer size exceeds 64K bytes.", 0, 1},
    {106, "Invalid channel number.", 0, 1},
    {107, "ChannelBlocksize must be a power of 2.", 0, 1},
    {108, "Invalid gain number.", 0, 1},
    {109, "Invalid multiplexer installed.", 0, 1},
    {110, "Number of station definitions must be a power of 2.", 0, 1},
    {111, "A/D error -- i/o not in progress.", 0, 1},
    {112, "ATLAB device driver not found.", 0, 1},
    {113, "Illegal DT28xx board number.  Check installation.", 0, 1},
    {114, "No station definitions found in input file.", 0, 1},
    {115, "Unable to allocate buffer in DT_INITIALIZE_BUFFER.", 1, 1},
    {116, "ATLAB buffer overflow.", 0, 1},
    {117, "ATLAB user timeout exceeded on input.", 0, 1},
    {118, "Extended memory buffer is not available.", 0, 1},
    {119, "Disk is full.", 0, 1},
    {120, "Invalid drive specification in path name.", 0, 1},
    {121, "Unable to allocate storage in F_INITIALIZE_PARAMS.", 1, 1},
    {122, "Unable to allocate storage in HS_LOCATE_EVENT.", 1, 1},
    {123, "Unable to allocate storage in L_LOCATE_EVENT.", 1, 1},
    {124, "Disk is full.", 0, 0},
    {125, "Invalid drive specification in log path name.", 0, 0},
    {126, "Unable to open log file.", 0, 0},
    {127, "Unable to allocate storage in PK_PICK_EVENT.", 1, 1},
    {128, "Unable to allocate storage in Q_SAVE_LINK.", 1, 1},
    {129, "Unable to allocate storage in S_PLOT_BUFFER.", 1, 1},
    {130, "Illegal spectral size.", 0, 1},
    {131, "Symmetric Research TMS32020/C25 board not found.", 0, 1},
    {132, "Unable to allocate storage in SP_COMPUTE_SPECTRUM.", 1, 1},
    {133, "Invalid station file.", 0, 1},
    {134, "Unable to allocate storage in ST_ADD_STATION.", 1, 1},
    {135, "Unable to allocate storage in U_BUILD_TIMELINE.", 1, 1},
    {136, "Invalid channel requested.", 0, 1},
    {137, "LTA window size must be a power of two.", 0, 1},
    {138, "STA window size must be a power of two.", 0, 1},
    {139, "Unable to allocate storage in T_SET_TRIGGER.", 1, 1},
    {140, "Cannot open input file.", 0, 1},
    {141, "Unexpected PowrSTOR error.", 0, 1},
    {142, "PowrSTOR initialization is invalid.", 0, 1},
    {143, "PowrSTOR initialization data is bad.", 0, 1},
    {144, "PowrSTOR is not initialized.", 0, 1},
    {145, "Not enough memory available to PowrSTOR.", 0, 1},
    {146, "PowrSTOR file error.", 0, 1},
    {147, "PowrSTOR expanded memory error.", 0, 1},
    {148, "PowrSTOR extended memory error.", 0, 1},
    {149, "PowrSTOR address is invalid.", 0, 1},
    {150, "No more memory available to PowrSTOR.", 0, 1},
    {151, "PowrSTOR heap is invalid.", 0, 1},
    {152, "No more heaps available to PowrSTOR", 0, 1},
    {0, "Unexpected error.", 0, 1},
};

namespace {

// Reaches dump_block through the untyped context pointer of heap_walk, so e_dump_heap and
// dump_block must agree on this type.
struct dump_totals {
    FILE* file;
    long used;
    long free;
};

void dump_block(const heap_block_info& block, void* context) {
    auto* totals = static_cast<dump_totals*>(context);
    std::fprintf(totals->file, "%6s block at %p of size %4.4u\n", block.used ? "USED" : "FREE", block.address,
                 static_cast<unsigned>(block.size));
    (block.used ? totals->used : totals->free) += static_cast<long>(block.size);
}

}  // namespace

void e_dump_heap(FILE* file, int which_heap) {
    dump_totals totals{file, 0, 0};
    // The block lines are printed during the walk; the totals are complete only after it, and
    // cover just the blocks it reached if it stopped at a damaged one.
    heap_walk_status status = heap_walk(which_heap, dump_block, &totals);
    std::fprintf(file, "Used bytes: %ld, free bytes: %ld\n", totals.used, totals.free);
    switch (status) {
        case heap_walk_status::end_of_heap: std::fputs("OK: End of heap.\n", file); break;
        case heap_walk_status::empty_heap: std::fputs("OK: Empty heap.\n", file); break;
        case heap_walk_status::bad_begin: std::fputs("ERROR: Bad start of heap.\n", file); break;
        case heap_walk_status::bad_node: std::fputs("ERROR: Bad node in heap.\n", file); break;
        case heap_walk_status::bad_pointer: std::fputs("ERROR: Bad pointer to heap.\n", file); break;
        default: std::fputs("ERROR: Unrecognized heapstatus code.\n", file); break;
    }
}

void e_error(int16_t code) { e_error_message(code, nullptr); }

void e_error_message(int16_t code, const char* message) {
    // The message goes to stdout as plain text, so graphics is left first.
    if (v_display_mode() != display_text) s_text_on();
    const error_entry* entry = error_table;
    while (entry->code != 0 && entry->code != code) ++entry;
    char text[256];
    // A code without an entry still prints its own number, with the text of the last entry.
    int length = std::snprintf(text, sizeof text, "ERROR %3d: %s", code, message != nullptr ? message : entry->message);
    // snprintf returns the length the full text would have had, so 300 is cut to 254; the newline
    // then goes to index 254 and the NUL to 255.
    if (length < 0 || length > static_cast<int>(sizeof text) - 2) length = static_cast<int>(sizeof text) - 2;
    // A caller's text may hold a name from a control file: it stays one line.
    for (int i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) < ' ') text[i] = '?';
    text[length] = '\n';
    text[length + 1] = '\0';
    std::fputs(text, stdout);
    if (entry->to_log == 1) l_log_message(text);
    // Done before e_exit releases the buffers, so that the dump shows the heaps as they were at
    // the failure.
    if (entry->dump_heaps == 1) {
        std::fputs("Heaps have been dumped in dumpheap.@@@\n", stdout);
        FILE* dump = dos_fopen("dumpheap.@@@", "w");
        if (dump != nullptr) {
            std::fputs("**** Dump of FAR heap ****\n", dump);
            e_dump_heap(dump, heap_far);
            std::fputs("\n\n**** Dump of NEAR heap ****\n", dump);
            e_dump_heap(dump, heap_near);
            std::fclose(dump);
        } else if (const char* why = dos_refusal(errno)) {
            // Any other failure to dump is silent; a link in the way is not.
            std::snprintf(text, sizeof text, "WARNING: dumpheap.@@@ is %s.\n", why);
            std::fputs(text, stdout);
            l_log_message(text);
        }
    }
    e_exit();
}

void e_exit() {
    // Acquisition stops before the buffers are released, so that none is given up while the board
    // may still fill it.
    dt_stop_acquisition();
    dm_release_all();
    std::fflush(stdout);
    std::exit(1);
}
