#pragma once
// The 32-bit time fields of the records: whole seconds since 1970-01-01
// 00:00:00 GMT in four bytes. The count outgrows them at 2038-01-19 03:14:07
// (2147483647), so a field holds it modulo 2^32 as a signed value and wraps to
// -2147483648 the second after. Reading a field back needs the era: a full
// time of the same file gives it; without one the field is taken in the 136
// years from 1970 on (to 2106-02-07 06:28:15). Header only, so that the tools
// that read the files share it.
#include <cmath>
#include <cstdint>

// The no-data value of a 32-bit time field.
constexpr int32_t no_data_seconds = -2147472000;

// The field for whole seconds since 1970. The one second in 136 years whose
// count would store as the no-data value (first 2038-01-19 06:28:16) is stored
// as the second after it.
constexpr int32_t time_field(int64_t seconds) {
    const auto field = static_cast<int32_t>(static_cast<uint32_t>(seconds));
    return field == no_data_seconds ? field + 1 : field;
}

// The whole seconds since 1970 a field holds: of the times it can stand for,
// the one in the 2^32 seconds that begin 2^31 before the reference (by
// default 2038-01-19 03:14:08, which gives 1970 .. 2106).
inline int64_t time_field_seconds(int32_t field, double reference = 2147483648.0) {
    constexpr double turn = 4294967296.0;
    if (!(std::fabs(reference) < 1e15)) reference = turn / 2;  // no time of any calendar
    const double turns = std::ceil((reference - turn / 2 - field) / turn);
    return field + static_cast<int64_t>(turns) * (int64_t{1} << 32);
}
