#include "config/reader.h"

#include <cstring>
#include <iterator>

#include "location/log_file.h"

// Alphabetical without regard to case, ended by the entry with token -1.
const keyword_entry keyword_table[] = {
    {"AuthorityCode", kw_AuthorityCode},
    {"AutoLocation", kw_AutoLocation},
    {"AutoLog", kw_AutoLog},
    {"Autoreboot", kw_Autoreboot},
    {"Autotrigger", kw_Autotrigger},
    {"BandLimits", kw_BandLimits},
    {"BandRecording", kw_BandRecording},
    {"BuffersToAverage", kw_BuffersToAverage},
    {"CalibrationRecording", kw_CalibrationRecording},
    {"Ch", kw_Ch},
    {"ChannelBlocksize", kw_ChannelBlocksize},
    {"ChannelGain", kw_ChannelGain},
    {"ClockSource", kw_ClockSource},
    {"Component", kw_Component},
    {"CriticalAlpha", kw_CriticalAlpha},
    {"CriticalBeta", kw_CriticalBeta},
    {"CriticalGamma", kw_CriticalGamma},
    {"CriticalMu", kw_CriticalMu},
    {"CriticalNu", kw_CriticalNu},
    {"CriticalPhi", kw_CriticalPhi},
    {"DigitizationRate", kw_DigitizationRate},
    {"Display", kw_Display},
    {"EventAlertBell", kw_EventAlertBell},
    {"EventContinuationCount", kw_EventContinuationCount},
    {"EXTERNAL", kw_EXTERNAL},
    {"FALSE", kw_FALSE},
    {"FreerunBlockTime", kw_FreerunBlockTime},
    {"Gain", kw_Gain},
    {"HalfspaceVelocity", kw_HalfspaceVelocity},
    {"INTERNAL", kw_INTERNAL},
    {"LogPathName", kw_LogPathName},
    {"LTAverageWindow", kw_LTAverageWindow},
    {"MaxCalibrationTime", kw_MaxCalibrationTime},
    {"MaxEventTime", kw_MaxEventTime},
    {"MinEventTime", kw_MinEventTime},
    {"NetworkName", kw_NetworkName},
    {"NetworkNodeId", kw_NetworkNodeId},
    {"OFF", kw_OFF},
    {"ON", kw_ON},
    {"PathName", kw_PathName},
    {"PreEventTime", kw_PreEventTime},
    {"STAverageWindow", kw_STAverageWindow},
    {"StName", kw_StName},
    {"Time", kw_Time},
    {"Trigger", kw_Trigger},
    {"TriggerConfirmationCount", kw_TriggerConfirmationCount},
    {"TriggerSource", kw_TriggerSource},
    {"TriggerTimeLimit", kw_TriggerTimeLimit},
    {"TRUE", kw_TRUE},
    {nullptr, -1},
};

reader_state reader;

namespace {

// Characters kept of a word, number or string; token_text has room for one more, the terminator.
constexpr int text_limit = 79;

// The character classes of the 7-bit character set; bytes 128 to 255 belong to none.
bool is_white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Characters given back to the input, the last one on top: the reader looks
// at most three characters ahead, for the byte-order mark.
int given_back[3];
int given_back_count;

int read_char() { return given_back_count > 0 ? given_back[--given_back_count] : std::fgetc(reader.input); }

void put_back(int c) {
    if (c != EOF) given_back[given_back_count++] = c;
}

// An editor may put the mark ahead of the first statement; read as characters
// it would take that statement with it.
void skip_byte_order_mark() {
    static const int mark[3] = {0xEF, 0xBB, 0xBF};
    int seen[3];
    int n = 0;
    bool marked = true;
    for (; n < 3 && marked; ++n) {
        seen[n] = read_char();
        marked = seen[n] == mark[n];
    }
    if (marked) return;
    while (n > 0) put_back(seen[--n]);
}

// Warnings of each kind so far, and what the kind is called when they are counted.
uint64_t warnings_seen[static_cast<int>(warning_kind::count)];
const char* const kind_names[] = {"syntax errors",      "invalid character constants", "truncated commands",
                                  "ignored bands",      "values out of range",          "refused node identifiers"};
static_assert(std::size(kind_names) == static_cast<size_t>(warning_kind::count));

void warn(const char* text) {
    std::fputs(text, stdout);
    l_log_message(text);
}

// Skips white space and comments; returns the first character after them.
int skip_blanks() {
    for (;;) {
        int c = read_char();
        if (c == '\n') {
            ++reader.line;
        } else if (c == '#') {
            do c = read_char();
            while (c != '\n' && c != EOF);
            if (c == EOF) return EOF;
            ++reader.line;
        } else if (!is_white(c)) {
            return c;
        }
    }
}

// Appends following characters of the class to token_text, up to text_limit in all.
// The character that ends the run is left in the input; the rest of an over-long
// run stays there too and becomes the next token.
int read_run(bool (*belongs)(int)) {
    int n = 1;
    while (n < text_limit) {
        int c = read_char();
        if (!belongs(c)) {
            put_back(c);
            break;
        }
        reader.token_text[n++] = static_cast<char>(c);
    }
    reader.token_text[n] = '\0';
    return n;
}

bool is_number_character(int c) { return is_digit(c) || c == '.'; }

int16_t keyword_token_of(const char* word) {
    for (const keyword_entry* k = keyword_table; k->token != -1; ++k)
        if (std::strcmp(k->word, word) == 0) return k->token;
    return token_identifier;
}

void read_word() {
    if (read_run(is_letter_or_digit) == text_limit) {
        char text[160];
        std::snprintf(text, sizeof text, "WARNING: Command %s has been truncated to maximum command length.\n",
                      reader.token_text);
        control_file_warning(warning_kind::truncated_word, text);
    }
    reader.token = keyword_token_of(reader.token_text);
}

void read_string() {
    int n = 0;
    while (n < text_limit) {
        int c = read_char();
        if (c == '"' || c == EOF) break;
        reader.token_text[n++] = static_cast<char>(c);
    }
    reader.token_text[n] = '\0';
    reader.token = token_string;
}

void read_character_constant() {
    int c = read_char();
    reader.token_text[0] = c == EOF ? '\0' : static_cast<char>(c);
    reader.token_text[1] = '\0';
    reader.token = token_character;
    if (read_char() != '\'') {
        char text[80];
        std::snprintf(text, sizeof text, "WARNING: Invalid character constant on line %d\n", reader.line);
        control_file_warning(warning_kind::character_constant, text);
    }
}

}  // namespace

void set_reader_input(FILE* stream) {
    reader.input = stream;
    given_back_count = 0;
    skip_byte_order_mark();
}

void reset_reader() {
    reader.token = token_none;
    reader.token_text[0] = '\0';
    reader.line = 1;
    reader.recovering = 0;
    reader.input = nullptr;
    given_back_count = 0;
    for (uint64_t& seen : warnings_seen) seen = 0;
}

bool is_letter_or_digit(int c) { return is_letter(c) || is_digit(c); }

void control_file_warning(warning_kind kind, const char* text) {
    if (++warnings_seen[static_cast<int>(kind)] <= warnings_shown_per_kind) warn(text);
}

void report_suppressed_warnings() {
    for (size_t kind = 0; kind < std::size(warnings_seen); ++kind) {
        if (warnings_seen[kind] <= warnings_shown_per_kind) continue;
        char text[96];
        std::snprintf(text, sizeof text, "WARNING: %llu further %s in control file suppressed.\n",
                      static_cast<unsigned long long>(warnings_seen[kind] - warnings_shown_per_kind), kind_names[kind]);
        warn(text);
    }
}

void next_token() {
    int c = skip_blanks();
    if (c == EOF) {
        reader.token_text[0] = '\0';
        reader.token = token_end_of_file;
        return;
    }
    reader.token_text[0] = static_cast<char>(c);
    reader.token_text[1] = '\0';
    if (is_digit(c)) {
        read_run(is_number_character);
        reader.token = token_number;
    } else if (is_letter(c)) {
        read_word();
    } else if (c == '"') {
        read_string();
    } else if (c == '\'') {
        read_character_constant();
    } else {
        reader.token = static_cast<int16_t>(c);
    }
}

void expect_token(int16_t expected) {
    if (reader.recovering == 1) {
        if (expected == ';') {
            reader.recovering = 0;
            next_token();
        }
        return;
    }
    if (reader.token == expected) {
        next_token();
        return;
    }
    char text[80];
    std::snprintf(text, sizeof text, "WARNING: Syntax error on line %d of control file.\n", reader.line);
    control_file_warning(warning_kind::syntax, text);
    while (reader.token != ';' && reader.token != token_end_of_file) next_token();
    reader.recovering = 1;
}
