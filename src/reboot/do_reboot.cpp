#include "platform/bios/restart.h"
#include "reboot/reboot.h"

// Writing the BIOS reset flag and jumping to the reset entry is, on this
// platform, its restart request. Nothing is closed or stopped first; the
// platform's own restart flushes what the file systems hold.
void do_reboot(int16_t warm) { platform::restart(warm != 0); }
