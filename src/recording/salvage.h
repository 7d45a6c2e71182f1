#pragma once
// Start-up salvage of the day's recorded files. A run that is killed, or whose
// machine loses power, can leave the file it was writing cut off inside a
// record (or ending in zeros the file system put there): such a file is cut
// back to its last whole record, and one that holds no whole record at all is
// removed. A file damaged anywhere else is left as it is, since what lies
// behind the damage may still be read.
#include "recording/records.h"

// The event, free-run and calibration files of the day of t in the directory
// of the path prefix (names YYMMDDnn.WV?, YYMMDDkc.CL?). Every cut, removal
// and damaged file is shown on the screen and logged.
void f_salvage_day_files(const char* path_prefix, epoch_time t);
