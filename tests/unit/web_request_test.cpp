// What the web server takes from a request before anything acts on it: the
// path, the query, a dataselect body, the token, the FDSN parameter checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/web/fdsn_query.h"
#include "services/web/request.h"

namespace {

using web::request_error;

// Gives the status of the request_error, or 0 when nothing is thrown; other exceptions pass
// through and fail the test.
int status_of(const std::function<void()>& parse) {
    try {
        parse();
    } catch (const request_error& e) {
        return e.status();
    }
    return 0;
}

TEST(WebRequest, PathsPassOnlyAsNamesTheSiteServes) {
    for (const char* good : {"/", "/events", "/files/91031500.WVM.mseed", "/fdsnws/event/1/application.wadl"})
        EXPECT_EQ(web::check_path(good), good);
    // Besides dot names, empty segments and a trailing slash, the escaped dots in %2e%2e are
    // refused while still encoded, so they cannot become a parent path later.
    for (const char* bad : {"", "events", "/..", "/files/../QUAKREC.INP", "/files/./x", "/files//x", "/files/",
                            "/files/a b", "/files/%2e%2e", "/files/a\\b", "/files/STATION.@@@", "/x/\x01"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(status_of([&] { web::check_path(bad); }), 400);
    }
}

TEST(WebRequest, QueriesAreDecodedAndRefusedWhereTheyCannotBeRead) {
    // Names come out in lower case while values keep theirs, and the empty piece between the two
    // ampersands is skipped.
    const auto parameters = web::parse_query("MinLat=33.5&&eventid=OBSV%2FM%2F1&name=a+b");
    ASSERT_EQ(parameters.size(), 3u);
    EXPECT_EQ(parameters[0].name, "minlat");
    EXPECT_EQ(parameters[1].value, "OBSV/M/1");
    EXPECT_EQ(parameters[2].value, "a b");
    // The 400 cases are a repeated name, a missing equals sign, an empty name, a cut-off and a
    // non-hex escape, and escapes for control characters. The last query, 9002 characters long,
    // gets 414 for its length.
    const struct {
        std::string query;
        int status;
    } cases[] = {{"a=1&a=2", 400},        {"a", 400},  {"=1", 400},    {"a=%4", 400},
                 {"a=%zz", 400},          {"a=%00", 400}, {"a=%0a", 400}, {std::string(9000, 'a') + "=1", 414}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.substr(0, 20));
        EXPECT_EQ(status_of([&] { web::parse_query(c.query); }), c.status);
    }
}

TEST(WebRequest, DataselectBodyHoldsParametersThenSelections) {
    const auto body = web::parse_post_body("quality=M\r\n\nOB ALDR -- EHZ 1991-03-15T12:00:00 1991-03-15T12:01:00\n"
                                           "OB * -- EH? 1991-03-15 1991-03-16\n");
    ASSERT_EQ(body.parameters.size(), 1u);
    EXPECT_EQ(body.parameters[0].value, "M");
    ASSERT_EQ(body.selections.size(), 2u);
    EXPECT_EQ(body.selections[0].station, "ALDR");
    EXPECT_EQ(body.selections[1].end, "1991-03-16");
    // In turn: five fields instead of six, a parameter after a selection, an empty value, a
    // repeated name, two control characters and a blank inside a value.
    for (const char* bad : {"OB ALDR -- EHZ 1991-03-15\n", "OB ALDR -- EHZ a b\nquality=M\n", "quality=\n",
                            "quality=M\nquality=D\n", "OB\x01 ALDR -- EHZ a b\n", "quality=M\x7f\n",
                            "quality=M D\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(status_of([&] { web::parse_post_body(bad); }), 400);
    }
    EXPECT_EQ(status_of([&] { web::parse_post_body(std::string(70000, '\n')); }), 413);
}

TEST(WebRequest, TokensAreFoundInTheirHeadersAndComparedWhole) {
    EXPECT_EQ(web::bearer_token("Bearer abc.def"), "abc.def");
    // The scheme is matched without regard to case and blanks around the token are trimmed;
    // another scheme gives an empty string, not an error.
    EXPECT_EQ(web::bearer_token("bearer  abc "), "abc");
    EXPECT_EQ(web::bearer_token("Basic abc"), "");
    EXPECT_EQ(web::cookie_value("a=1; quakrec_token=xyz; b=2", "quakrec_token"), "xyz");
    // A cookie whose name merely ends in the wanted one does not count.
    EXPECT_EQ(web::cookie_value("my_quakrec_token=xyz", "quakrec_token"), "");
    EXPECT_TRUE(web::same_secret("secret-token", "secret-token"));
    for (const char* other : {"secret-tokeN", "secret-toke", "secret-token!", ""})
        EXPECT_FALSE(web::same_secret("secret-token", other)) << other;
}

TEST(WebRequest, FdsnTimesTakeTheThreeFormsOnly) {
    // Midnight UTC is 668995200, and 12:00:01 adds 43201 seconds.
    EXPECT_DOUBLE_EQ(*web::parse_fdsn_time("1991-03-15"), 668995200.0);
    EXPECT_DOUBLE_EQ(*web::parse_fdsn_time("1991-03-15T12:00:01"), 669038401.0);
    EXPECT_DOUBLE_EQ(*web::parse_fdsn_time("1991-03-15T12:00:01.25Z"), 669038401.25);
    // The values are checked as well as the pattern: 30 February and hour 24 have the right shape.
    // A fraction needs at least one digit, and seven are too many.
    for (const char* bad : {"1991-3-15", "1991-02-30", "1991-03-15T12:00", "1991-03-15 12:00:01", "1991-03-15T24:00:00",
                            "1991-03-15T12:00:01.", "1991-03-15T12:00:01.1234567", "15/03/1991", "now"}) {
        EXPECT_FALSE(web::parse_fdsn_time(bad).has_value()) << bad;
    }
}

TEST(WebRequest, FdsnParametersAreCheckedByTheirLongNames) {
    // Pairs each long name with its short form, or nullptr where there is none.
    const std::vector<web::known_parameter> known = {{"minlatitude", "minlat"}, {"limit", nullptr}, {"nodata", nullptr}};
    const web::fdsn_query query({{"minlat", "-33.5"}, {"limit", "10"}}, known);
    EXPECT_EQ(*query.number("minlatitude", -90, 90), -33.5);
    EXPECT_EQ(*query.integer("limit", 1, 100), 10);
    // The query is built and used inside the try, so a refusal at either stage yields its text; an
    // empty string means none occurred.
    const auto message = [&](const std::vector<web::parameter>& given, const std::function<void(const web::fdsn_query&)>& use) {
        try {
            use(web::fdsn_query(given, known));
        } catch (const request_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const auto latitude = [](const web::fdsn_query& q) { q.number("minlatitude", -90, 90); };
    EXPECT_EQ(message({{"minlat", "1e1"}}, latitude), "parameter minlatitude: \"1e1\" is not a number in decimal notation");
    EXPECT_EQ(message({{"minlat", "-90.5"}}, latitude), "parameter minlatitude: \"-90.5\" is outside -90 to 90");
    EXPECT_EQ(message({{"minlat", "."}}, latitude), "parameter minlatitude: \".\" is not a number in decimal notation");
    // The short and long names count as one parameter, and messages use the long one.
    EXPECT_EQ(message({{"minlat", "1"}, {"minlatitude", "2"}}, latitude), "parameter minlatitude is given twice");
    EXPECT_EQ(message({{"catalog", "x"}}, latitude), "parameter catalog is not one this service takes");
    EXPECT_EQ(message({{"limit", "1.0"}}, [](const web::fdsn_query& q) { q.integer("limit", 1, 9); }),
              "parameter limit: \"1.0\" is not a whole number");
}

TEST(WebRequest, CodeListsTakeWildcardsAndTheEmptyLocation) {
    // The lower-case pattern bh* still matches BHN, and the location -- stands for an empty code.
    const web::fdsn_query query({{"channel", "EH?,bh*"}, {"location", "--"}}, {{"channel", "cha"}, {"location", "loc"}});
    const auto channels = query.codes("channel");
    EXPECT_TRUE(web::code_matches(channels, "EHZ"));
    EXPECT_TRUE(web::code_matches(channels, "BHN"));
    EXPECT_FALSE(web::code_matches(channels, "HHZ"));
    EXPECT_TRUE(web::code_matches(query.codes("location"), ""));
    EXPECT_FALSE(web::code_matches(query.codes("location"), "00"));
    // An empty list sets no restriction.
    EXPECT_TRUE(web::code_matches({}, "anything"));
    // The bracket is refused when the codes are asked for, not when the query is built.
    const web::fdsn_query bad({{"channel", "EH[Z]"}}, {{"channel", "cha"}});
    EXPECT_THROW(bad.codes("channel"), request_error);
}

}  // namespace
