#pragma once
// The control file's lexical reader and its statement-level syntax check.
#include <cstdint>
#include <cstdio>

constexpr int16_t token_none = 0;
constexpr int16_t token_character = 301;
constexpr int16_t token_number = 302;
constexpr int16_t token_end_of_file = 303;
constexpr int16_t token_identifier = 304;
constexpr int16_t token_string = 305;

// Keyword and value-word tokens, in the order of the keyword table.
enum keyword_token : int16_t {
    kw_AuthorityCode = 306, kw_AutoLocation, kw_AutoLog, kw_Autoreboot, kw_Autotrigger, kw_BandLimits,
    kw_BandRecording, kw_BuffersToAverage, kw_CalibrationRecording, kw_Ch, kw_ChannelBlocksize, kw_ChannelGain,
    kw_ClockSource, kw_Component, kw_CriticalAlpha, kw_CriticalBeta, kw_CriticalGamma, kw_CriticalMu,
    kw_CriticalNu, kw_CriticalPhi, kw_DigitizationRate, kw_Display, kw_EventAlertBell,
    kw_EventContinuationCount, kw_EXTERNAL, kw_FALSE, kw_FreerunBlockTime, kw_Gain, kw_HalfspaceVelocity,
    kw_INTERNAL, kw_LogPathName, kw_LTAverageWindow, kw_MaxCalibrationTime, kw_MaxEventTime, kw_MinEventTime,
    kw_NetworkName, kw_NetworkNodeId, kw_OFF, kw_ON, kw_PathName, kw_PreEventTime, kw_STAverageWindow,
    kw_StName, kw_Time, kw_Trigger, kw_TriggerConfirmationCount, kw_TriggerSource, kw_TriggerTimeLimit,
    kw_TRUE
};
static_assert(kw_TRUE == 354);

struct keyword_entry {
    const char* word;
    int16_t token;  // -1 ends the table
};
extern const keyword_entry keyword_table[];

struct reader_state {
    int16_t token;
    char token_text[80];
    int16_t line;
    int16_t recovering;
    FILE* input;
};
extern reader_state reader;

// Passes over a UTF-8 byte-order mark at the start of the stream.
void set_reader_input(FILE* stream);
void reset_reader();
void next_token();
void expect_token(int16_t expected);

// The reader's letters and digits: A to Z, a to z, 0 to 9.
bool is_letter_or_digit(int c);

// What the control file can be warned about. Each kind is shown on the screen
// and in the log at most warnings_shown_per_kind times; the rest are counted
// and report_suppressed_warnings says how many, so that no control file can
// make the log grow without bound.
enum class warning_kind { syntax, character_constant, truncated_word, band_ignored, out_of_range, node_id, count };
constexpr unsigned warnings_shown_per_kind = 20;
void control_file_warning(warning_kind kind, const char* text);
// One line for each kind with warnings beyond the bound, at the end of the file.
void report_suppressed_warnings();
