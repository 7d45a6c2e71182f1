#include "config/keywords.h"

#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "config/reader.h"
#include "detection/trigger.h"
#include "display/waveform.h"
#include "foundation/stations.h"
#include "location/locator.h"
#include "location/log_file.h"
#include "reboot/reboot.h"
#include "recording/event_writer.h"
#include "spectral/monitor.h"

namespace {

// Whether a CalibrationRecording and a BandRecording statement set ON; the last
// statement of each keyword decides.
int16_t calibration_on = 0;
int16_t bands_on = 0;

// Decimal digits up to the first other character. Held beyond the largest
// long, so that a value too large for its keyword stays too large.
uint64_t digits_value(const char* text) {
    constexpr uint64_t held = uint64_t{1} << 40;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10U + static_cast<uint64_t>(*text - '0');
        if (value > held) value = held;
    }
    return value;
}

int16_t integer_value() { return static_cast<int16_t>(digits_value(reader.token_text)); }
int32_t long_value() { return static_cast<int32_t>(digits_value(reader.token_text)); }
double real_value() { return std::strtod(reader.token_text, nullptr); }

// A number too large for where its keyword keeps it would wrap, or become
// infinite, and pass for another value without a word: it is refused with a
// warning naming the keyword and its line, and the keyword keeps its value.
bool value_fits(int16_t keyword, bool fits) {
    if (fits) return true;
    const char* value = reader.token_text;
    char text[224];
    std::snprintf(text, sizeof text, "WARNING: Value %.*s of %s on line %d of control file is out of range and ignored.\n",
                  static_cast<int>(std::strspn(value, "0123456789.")), value,
                  keyword_table[keyword - kw_AuthorityCode].word, reader.line);
    control_file_warning(warning_kind::out_of_range, text);
    return false;
}

bool integer_fits(int16_t keyword) { return value_fits(keyword, digits_value(reader.token_text) <= INT16_MAX); }
bool long_fits(int16_t keyword) { return value_fits(keyword, digits_value(reader.token_text) <= INT32_MAX); }
// Every real is held to the range of a float: the rate, the event times and the
// band limits go into float fields of the records, and no other time or
// velocity has a meaning beyond it.
bool real_fits(int16_t keyword) { return value_fits(keyword, real_value() <= FLT_MAX); }

bool token_is_switch() { return reader.token == kw_ON || reader.token == kw_OFF; }
int16_t switch_value() { return reader.token == kw_ON ? 1 : 0; }
// A word that is neither ON nor OFF is expected to be ON, which then fails.
void expect_switch() { expect_token(reader.token == kw_OFF ? kw_OFF : kw_ON); }

bool token_is_source() { return reader.token == kw_INTERNAL || reader.token == kw_EXTERNAL; }
int16_t source_is_external() { return reader.token == kw_EXTERNAL ? 1 : 0; }
void expect_source() { expect_token(reader.token == kw_EXTERNAL ? kw_EXTERNAL : kw_INTERNAL); }

bool token_is_name() { return reader.token == token_string || reader.token == token_identifier; }
void expect_name() { expect_token(reader.token == token_string ? token_string : token_identifier); }

void statement_head(int16_t keyword) {
    expect_token(keyword);
    expect_token('=');
}

// The value is checked before expect_token moves on, so a value of the wrong
// form never reaches the setter.
template <typename Setter>
void integer_statement(int16_t keyword, Setter set) {
    statement_head(keyword);
    if (reader.token == token_number && integer_fits(keyword)) set(integer_value());
    expect_token(token_number);
    expect_token(';');
}

template <typename Setter>
void long_statement(int16_t keyword, Setter set) {
    statement_head(keyword);
    if (reader.token == token_number && long_fits(keyword)) set(long_value());
    expect_token(token_number);
    expect_token(';');
}

template <typename Setter>
void real_statement(int16_t keyword, Setter set) {
    statement_head(keyword);
    if (reader.token == token_number && real_fits(keyword)) set(real_value());
    expect_token(token_number);
    expect_token(';');
}

template <typename Setter>
void switch_statement(int16_t keyword, Setter set) {
    statement_head(keyword);
    if (token_is_switch()) set(switch_value());
    expect_switch();
    expect_token(';');
}

template <typename Setter>
void source_statement(int16_t keyword, Setter set) {
    statement_head(keyword);
    if (token_is_source()) set(source_is_external());
    expect_source();
    expect_token(';');
}

template <typename Setter>
void string_statement(int16_t keyword, Setter set) {
    statement_head(keyword);
    if (reader.token == token_string) set(reader.token_text);
    expect_token(token_string);
    expect_token(';');
}

template <typename Setter>
void name_statement(int16_t keyword, Setter set) {
    statement_head(keyword);
    if (token_is_name()) set(reader.token_text);
    expect_name();
    expect_token(';');
}

// The three parts of the time are taken from whatever text stands in their
// places, and the time is set even when the clause is malformed, unless a part
// is too large to be held.
void read_reboot_time() {
    expect_token(',');
    expect_token(kw_Time);
    expect_token('=');
    bool fits = true;
    auto part = [&fits] {
        fits = integer_fits(kw_Time) && fits;
        int16_t value = integer_value();
        expect_token(token_number);
        return value;
    };
    int16_t hour = part();
    expect_token(':');
    int16_t minute = part();
    expect_token(':');
    int16_t second = part();
    if (fits) set_reboot_time(hour, minute, second);
}

void autoreboot_statement() {
    statement_head(kw_Autoreboot);
    if (token_is_switch()) set_autoreboot(switch_value());
    expect_switch();
    if (reader.token != ';') read_reboot_time();
    expect_token(';');
}

void band_recording_statement() {
    statement_head(kw_BandRecording);
    if (token_is_switch()) {
        bands_on = switch_value();
        sp_set_band_recording(bands_on);
    }
    expect_switch();
    if (reader.token == ',') read_band_limits();
    expect_token(';');
}

void calibration_recording_statement() {
    switch_statement(kw_CalibrationRecording, [](int16_t on) {
        calibration_on = on;
        sp_set_calibration_recording(on);
    });
}

void channel_statement() {
    statement_head(kw_Ch);
    read_channel_statement();
    expect_token(';');
}

bool letters_and_digits(const char* text) {
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text)
        if (!is_letter_or_digit(static_cast<unsigned char>(*text))) return false;
    return true;
}

// The first character of the node id ends the names of the event files: a
// separator, a point or a control character must never get there.
void node_id_statement() {
    name_statement(kw_NetworkNodeId, [](const char* id) {
        if (letters_and_digits(id)) {
            f_set_node_id(id);
            return;
        }
        char text[112];
        std::snprintf(text, sizeof text,
                      "WARNING: Value of NetworkNodeId on line %d of control file is not letters and digits and "
                      "ignored.\n",
                      reader.line);
        control_file_warning(warning_kind::node_id, text);
    });
}

void log_path_statement() {
    string_statement(kw_LogPathName, [](const char*) {
        std::fputs("WARNING: Alternate log file pathname is no longer being supported.\n", stdout);
    });
}

void statement() {
    switch (reader.token) {
        case kw_AuthorityCode: integer_statement(kw_AuthorityCode, st_set_authority_code); break;
        case kw_AutoLocation: switch_statement(kw_AutoLocation, l_set_location_enabled); break;
        case kw_Autoreboot: autoreboot_statement(); break;
        case kw_Autotrigger: switch_statement(kw_Autotrigger, t_set_autotrigger); break;
        case kw_BandRecording: band_recording_statement(); break;
        case kw_BuffersToAverage: integer_statement(kw_BuffersToAverage, sp_set_buffers_to_average); break;
        case kw_CalibrationRecording: calibration_recording_statement(); break;
        case kw_Ch: channel_statement(); break;
        case kw_ChannelBlocksize: long_statement(kw_ChannelBlocksize, dt_set_channel_blocksize); break;
        case kw_ChannelGain: integer_statement(kw_ChannelGain, dt_set_gain); break;
        case kw_ClockSource: source_statement(kw_ClockSource, dt_set_clock_source); break;
        case kw_CriticalAlpha: integer_statement(kw_CriticalAlpha, t_set_critical_alpha); break;
        case kw_CriticalBeta: integer_statement(kw_CriticalBeta, t_set_critical_beta); break;
        case kw_CriticalGamma: integer_statement(kw_CriticalGamma, t_set_critical_gamma); break;
        case kw_CriticalMu: integer_statement(kw_CriticalMu, t_set_critical_mu); break;
        case kw_CriticalNu: integer_statement(kw_CriticalNu, t_set_critical_nu); break;
        case kw_CriticalPhi: integer_statement(kw_CriticalPhi, hs_set_min_picks); break;
        case kw_DigitizationRate: real_statement(kw_DigitizationRate, dt_set_rate); break;
        case kw_EventAlertBell: switch_statement(kw_EventAlertBell, f_set_bell); break;
        case kw_EventContinuationCount:
            integer_statement(kw_EventContinuationCount, t_set_event_continuation_count);
            break;
        case kw_FreerunBlockTime: real_statement(kw_FreerunBlockTime, f_set_freerun_block_time); break;
        case kw_HalfspaceVelocity: real_statement(kw_HalfspaceVelocity, hs_set_velocity); break;
        case kw_LogPathName: log_path_statement(); break;
        case kw_LTAverageWindow: integer_statement(kw_LTAverageWindow, t_set_lta_window); break;
        case kw_MaxCalibrationTime: real_statement(kw_MaxCalibrationTime, sp_set_max_calibration_time); break;
        case kw_MaxEventTime: real_statement(kw_MaxEventTime, t_set_max_event_time); break;
        case kw_MinEventTime: real_statement(kw_MinEventTime, t_set_min_event_time); break;
        case kw_NetworkName: name_statement(kw_NetworkName, st_set_network_name); break;
        case kw_NetworkNodeId: node_id_statement(); break;
        case kw_PathName: string_statement(kw_PathName, f_set_path); break;
        case kw_PreEventTime: real_statement(kw_PreEventTime, dm_set_pre_event_time); break;
        case kw_STAverageWindow: integer_statement(kw_STAverageWindow, t_set_sta_window); break;
        case kw_TriggerConfirmationCount:
            integer_statement(kw_TriggerConfirmationCount, t_set_trigger_confirmation_count);
            break;
        case kw_TriggerSource: source_statement(kw_TriggerSource, dt_set_trigger_source); break;
        case kw_TriggerTimeLimit: real_statement(kw_TriggerTimeLimit, t_set_trigger_time_limit); break;
        // A lone ";" is an empty statement; anything else here draws one syntax
        // warning and the rest of its statement is skipped.
        default: expect_token(';'); break;
    }
}

}  // namespace

void read_parameters(FILE* stream) {
    calibration_on = 0;
    bands_on = 0;
    set_reader_input(stream);
    expect_token(reader.token);
    while (reader.token != token_end_of_file) statement();
    report_suppressed_warnings();
    sp_set_dsp_enabled(calibration_on != 0 || bands_on != 0 ? 1 : 0);
}

void read_band_limits() {
    expect_token(',');
    expect_token(kw_BandLimits);
    expect_token('=');
    expect_token('{');
    int band = 0;
    // A failed step leaves the reader skipping to the ";", so the list ends there.
    while (reader.token != '}' && reader.recovering == 0) {
        expect_token('(');
        bool fits = real_fits(kw_BandLimits);
        auto low = static_cast<float>(real_value());
        expect_token(token_number);
        expect_token(',');
        bool high_given = reader.token == token_number;
        fits = real_fits(kw_BandLimits) && fits;
        auto high = static_cast<float>(real_value());
        expect_token(token_number);
        if (high_given) {
            ++band;
            if (fits && sp_add_band(low, high) == 0) {
                char text[80];
                std::snprintf(text, sizeof text, "WARNING: Only 16 bands can be defined; band %d ignored.\n", band);
                control_file_warning(warning_kind::band_ignored, text);
            }
        }
        expect_token(')');
        if (reader.token != '}') expect_token(',');
    }
    expect_token('}');
}

void read_channel_statement() {
    int16_t valid = 1;
    int16_t gain = 0;
    int16_t trigger = 1;
    int16_t display = 0;

    if (!integer_fits(kw_Ch)) valid = 0;
    int16_t channel = integer_value();
    expect_token(token_number);
    expect_token(',');
    expect_token(kw_StName);
    expect_token('=');

    char name[80] = "";
    if (token_is_name()) std::snprintf(name, sizeof name, "%s", reader.token_text);
    else valid = 0;
    expect_name();

    expect_token(',');
    expect_token(kw_Component);
    expect_token('=');
    char component = '\0';
    if (reader.token == token_character || reader.token == token_identifier) component = reader.token_text[0];
    else valid = 0;
    expect_token(reader.token == token_identifier ? token_identifier : token_character);

    // A word other than the three options is not consumed: the next ","
    // expectation then fails and the reader skips to the ";".
    while (reader.token != ';' && reader.token != token_end_of_file) {
        expect_token(',');
        switch (reader.token) {
            case kw_Display:
                statement_head(kw_Display);
                if (token_is_switch()) display = switch_value();
                expect_switch();
                break;
            case kw_Gain:
                statement_head(kw_Gain);
                if (reader.token == token_number && integer_fits(kw_Gain)) gain = integer_value();
                expect_token(token_number);
                break;
            case kw_Trigger:
                statement_head(kw_Trigger);
                if (token_is_switch()) trigger = switch_value();
                expect_switch();
                break;
            default: break;
        }
    }

    if (valid == 0) return;
    if (dt_add_channel(channel, gain) == 0) return;
    st_add_station(name, component, channel);
    t_set_trigger(channel, trigger);
    if (display != 0) s_add_selected(channel);
}
