# Libraries of the platform layer: SDL2 for the screen window and its keys,
# libpng for the screen snapshots, libmseed for the miniSEED replay (its .pc
# is named mseed). All through pkg-config, like inih.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(MSEED REQUIRED IMPORTED_TARGET mseed)
# comedilib for a real acquisition board under the A/D driver (optional: the
# board is then built in, see src/platform/atlab/comedi_hardware.h).
pkg_check_modules(COMEDI IMPORTED_TARGET comedilib)
# libsystemd for the service manager's notify socket (platform/service).
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
