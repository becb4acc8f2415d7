/*
 * Tests the message store through its public interface: language choice, fallback, formatting,
 * syntax errors, tag checks, clashes and lazy registration. The store and the environment are
 * shared by the whole process, so the fixture clears both around each test, and table-driven tests
 * that register catalogs per case repeat that clearing inside their loops. With no locale variable
 * set, English is chosen once it is registered, which several expected texts depend on.
 * Diagnostics are checked by capturing standard error.
 */
#include "tolmen/tolmen.hpp"

#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tolmen::Tolmen;
using tolmen::errors::TOLMENErrorKind;

const char* const k_locale_vars[] = {"HTTP_ACCEPT_LANGUAGE", "LC_ALL", "LANG"};

// Every test starts with an empty store and no locale variables, and leaves the
// environment as it found it.
class TolmenTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : k_locale_vars) {
            if (const char* value = std::getenv(name)) {
                // The value is copied into a string before the variable is unset, since the
                // pointer from getenv may not outlive that call.
                saved_[name] = value;
            }
            unsetenv(name);
        }
        tolmen::reset_for_tests();
    }
    void TearDown() override {
        tolmen::reset_for_tests();
        for (const char* name : k_locale_vars) {
            // Unsetting first drops what the test set, so a variable that was absent at the start
            // is absent again; the loop below restores the saved ones.
            unsetenv(name);
        }
        for (const auto& [name, value] : saved_) {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // A failed ASSERT in this helper marks the test as failed but returns from the helper only, so
    // the calling test runs on.
    static void add(const char* tag, const char* text) { ASSERT_TRUE(Tolmen::add_resource(tag, text).has_value()); }

private:
    std::map<std::string, std::string> saved_;
};

// Covers the order of the variables and the two-letter match. LC_ALL=C.UTF-8 gives the empty tag
// and still hides LANG, whereas an empty LC_ALL is skipped. "rus" matches by its first two
// letters, and "*" is too short for a match, so English is chosen without a look at LANG.
TEST_F(TolmenTest, ChoosesLanguageFromEnvironment) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::vector<const char*> tags;
        const char* expected;
    };
    const Case cases[] = {
        {{{"LANG", "ru_RU.UTF-8"}}, {"en", "ru"}, "Привет"},
        {{{"LANG", "de_DE.UTF-8"}}, {"en", "ru"}, "Hello"},
        {{{"LANG", "C"}}, {"en", "ru"}, "Hello"},
        {{{"LANG", "POSIX"}}, {"ru", "en"}, "Hello"},
        {{}, {"ru", "en"}, "Hello"},
        {{{"LANG", "rus"}}, {"en", "ru"}, "Привет"},
        {{{"LC_ALL", "ru_RU.KOI8-R@euro"}, {"LANG", "C"}}, {"en", "ru"}, "Привет"},
        {{{"LC_ALL", "C.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}, {"en", "ru"}, "Hello"},
        {{{"LC_ALL", ""}, {"LANG", "ru_RU.UTF-8"}}, {"en", "ru"}, "Привет"},
        {{{"HTTP_ACCEPT_LANGUAGE", "ru-RU,en;q=0.5"}, {"LANG", "C"}}, {"en", "ru"}, "Привет"},
        {{{"HTTP_ACCEPT_LANGUAGE", "*"}, {"LANG", "ru_RU.UTF-8"}}, {"en", "ru"}, "Hello"},
        // Without English the first registered language is chosen.
        {{{"LANG", "de_DE.UTF-8"}}, {"fr", "ru"}, "Bonjour"},
    };
    const std::map<std::string, const char*> catalogs{
        {"en", "hello = Hello\n"}, {"ru", "hello = Привет\n"}, {"fr", "hello = Bonjour\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.env) + " expecting " + c.expected);
        // Each case needs an empty store and no leftover variables, because the first lookup fixes
        // the language until a reset.
        TearDown();
        SetUp();
        for (const auto& [name, value] : c.env) {
            setenv(name, value, 1);
        }
        for (const char* tag : c.tags) {
            add(tag, catalogs.at(tag));
        }
        EXPECT_EQ(Tolmen::tolmen("hello"), c.expected);
    }
}

// The first lookup stores the choice, so neither a new LANG nor another catalog alters it. After
// the reset LANG is read again, and en_GB.UTF-8 gives "en".
TEST_F(TolmenTest, LanguageIsChosenOnceAndReadAgainAfterReset) {
    setenv("LANG", "ru_RU.UTF-8", 1);
    add("en", "hello = Hello\n");
    add("ru", "hello = Привет\n");
    EXPECT_EQ(Tolmen::tolmen("hello"), "Привет");
    setenv("LANG", "en_GB.UTF-8", 1);
    add("de", "hello = Hallo\n");  // later registrations do not change the choice either
    EXPECT_EQ(Tolmen::tolmen("hello"), "Привет");

    tolmen::reset_for_tests();
    add("en", "hello = Hello\n");
    add("ru", "hello = Привет\n");
    EXPECT_EQ(Tolmen::tolmen("hello"), "Hello");
}

TEST_F(TolmenTest, FallsBackInRegistrationOrderThenToKeyText) {
    setenv("LANG", "ru_RU.UTF-8", 1);
    add("ru", "only_ru = Только\n");
    add("de", "shared = Deutsch\n");
    add("en", "shared = English\nonly_en = English only\n");
    EXPECT_EQ(Tolmen::tolmen("only_ru"), "Только");
    // Both German and English hold this key. German was registered earlier and wins: English is
    // preferred when a language is chosen, not when falling back.
    EXPECT_EQ(Tolmen::tolmen("shared"), "Deutsch");
    EXPECT_EQ(Tolmen::tolmen("only_en"), "English only");
    // The fallback text names the chosen language, not the last one searched.
    EXPECT_EQ(Tolmen::tolmen("abc"), "ru: {abc}");
    EXPECT_EQ(Tolmen::tolmen("Only_ru"), "ru: {Only_ru}");  // keys are case-sensitive
}

// With no language registered the chosen one is empty, hence the text starting with a colon. That
// lookup must not fix the empty choice, or the catalog added next would not be picked as the
// chosen language.
TEST_F(TolmenTest, LookupWithoutCatalogsUsesEmptyLanguage) {
    EXPECT_EQ(Tolmen::tolmen("abc"), ": {abc}");
    add("en", "abc = Found\n");
    EXPECT_EQ(Tolmen::tolmen("abc"), "Found");
}

// Checks that complete arguments give the exact text and no diagnostic. The largest 64-bit integer
// would lose digits if it passed through a double, and 1e21 must not come out in exponent form.
// Arguments are matched by name, so "two" passes them in reverse order, and the unused one in
// "plain" is no error.
TEST_F(TolmenTest, FormatsArguments) {
    add("en",
        "# section\n"
        "path = Could not open the file \"{$path}\"\n"
        "spaced = [{ $n }]\n"
        "two = {$from} -> {$to}\n"
        "literal = {\"{\"}x{\"\\u00e9\\\\\"} {42}\n"
        "inner = inner {$path}\n"
        "outer = outer: {inner}\n"
        "plain = No arguments\n");
    struct Case {
        const char* key;
        tolmen::Args args;
        const char* expected;
    };
    const Case cases[] = {
        {"path", {{"path", std::string("/a b")}}, "Could not open the file \"/a b\""},
        {"spaced", {{"n", tolmen::num(5)}}, "[5]"},
        {"spaced", {{"n", tolmen::num(std::numeric_limits<std::uint64_t>::max())}}, "[18446744073709551615]"},
        {"spaced", {{"n", 2.5}}, "[2.5]"},
        {"spaced", {{"n", 0.1}}, "[0.1]"},
        {"spaced", {{"n", 3.0}}, "[3]"},
        {"spaced", {{"n", 1e21}}, "[1000000000000000000000]"},
        {"two", {{"to", std::string("B")}, {"from", std::string("A")}}, "A -> B"},
        {"literal", {}, "{xé\\ 42"},
        {"outer", {{"path", std::string("p")}}, "outer: inner p"},
        {"plain", {{"unused", std::string("x")}}, "No arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Tolmen::tolmen(c.key, c.args), c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// The placeable is rebuilt from its name, so { $path } comes back without its inner blanks. A
// missing argument, a missing message and a message that refers to itself all take this route, and
// the lookup still returns text.
TEST_F(TolmenTest, UnresolvedPlaceableStaysInSourceFormAndIsReported) {
    add("en", "path = Could not open \"{ $path }\"\nref = See {missing}\nloop = {loop}\nonly = {$x}\n");
    struct Case {
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"path", "Could not open \"{$path}\""},
        {"ref", "See {missing}"},
        {"loop", "{loop}"},
        {"only", "{$x}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Tolmen::tolmen(c.key), c.expected);
        const std::string err = testing::internal::GetCapturedStderr();
        // Searching backwards from position 0 can match at the start only, so this checks the
        // prefix and leaves the wording of the error list open.
        EXPECT_EQ(err.rfind(std::string("Error formatting string, language: en, string_id: ") + c.key + ", errors: ", 0), 0u)
            << err;
        EXPECT_EQ(err.back(), '\n');
    }
}

// Pins the error kinds and byte offsets. The second case has two faulty lines, whose descriptions
// are joined without a separator; its second line starts at 4 and its first non-blank character is
// at 6.
TEST_F(TolmenTest, ParseErrorsAreDescribedAndNothingIsAdded) {
    struct Case {
        const char* text;
        const char* description;
    };
    // The case with a carriage return gives the same (10, 10) as the one without, since the return
    // is removed before the line is parsed.
    const Case cases[] = {
        {"a = x\nb x\n", "Parse error ExpectedToken in (8, 9)"},
        {"b x\n  c\n", "Parse error ExpectedToken in (2, 3)Parse error UnsupportedMultiline in (6, 7)"},
        {"k = a } b", "Parse error UnbalancedClosingBrace in (6, 7)"},
        {"k = {$path", "Parse error ExpectedToken in (10, 10)"},
        {"k = {$path\r\nj = y\r\n", "Parse error ExpectedToken in (10, 10)"},
        {"k =", "Parse error ExpectedMessageField in (3, 3)"},
        {"k = {}", "Parse error ExpectedInlineExpression in (5, 6)"},
        {"k = {$}", "Parse error ExpectedCharRange in (6, 7)"},
        {"-term = x", "Parse error UnsupportedTerm in (0, 1)"},
        {"k = x\n    .attr = y", "Parse error UnsupportedAttribute in (10, 11)"},
        {"k = { $n -> *[one] x }", "Parse error UnsupportedSelector in (9, 10)"},
        {"k = {NUMBER($n)}", "Parse error UnsupportedFunction in (11, 12)"},
        {"k = {\"a}", "Parse error UnterminatedStringLiteral in (8, 8)"},
        {"k = {\"\\n\"}", "Parse error UnknownEscapeSequence in (6, 7)"},
        {"1k = x", "Parse error ExpectedEntry in (0, 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TearDown();
        SetUp();
        // A good message after the faulty text is not added either.
        auto added = Tolmen::add_resource("en", std::string(c.text) + "\ngood = Good\n");
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().kind(), TOLMENErrorKind::Parse);
        EXPECT_EQ(added.error().text(), c.description);
        // The language part is empty because a catalog with syntax errors does not register its
        // tag, so no language can be chosen.
        EXPECT_EQ(Tolmen::tolmen("good"), ": {good}");
    }
}

// The input mixes a line of blanks only, a message without blanks around "=", and one with blanks
// on both sides and at the end. The blanks around the value go, the one inside it stays.
TEST_F(TolmenTest, CommentsBlankLinesAndSpacingAreAccepted) {
    add("en", "# main\n\n   \nk=v\nj   =   spaced value   \n## group\nid-with_dash = ok\n");
    EXPECT_EQ(Tolmen::tolmen("k"), "v");
    EXPECT_EQ(Tolmen::tolmen("j"), "spaced value");
    EXPECT_EQ(Tolmen::tolmen("id-with_dash"), "ok");
}

TEST_F(TolmenTest, TagThatIsNoLanguageIdentifierLeavesStoreUnchanged) {
    add("en", "k = English\n");
    // "en US" is a single subtag because a space does not separate; "e" is too short and
    // "englishes" too long; the empty tag, "ru--RU" and "ru-" contain an empty subtag.
    for (const char* tag : {"en US", "e", "englishes", "ru-RU!", "", "ru--RU", "ru-"}) {
        SCOPED_TRACE(tag);
        auto added = Tolmen::add_resource(tag, "k = Other\n");
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().kind(), TOLMENErrorKind::Locale);
        ASSERT_NE(added.error().cause(), nullptr);
        EXPECT_EQ(added.error().cause()->text(), added.error().text());
    }
    EXPECT_EQ(Tolmen::tolmen("k"), "English");
    // Accepted forms include an underscore separator, a script without a region, a region of three
    // digits, and two variants in a row.
    for (const char* tag : {"ru-RU", "zh-Hant-TW", "de_DE", "sr-Latn", "es-419", "sl-rozaj-1994"}) {
        EXPECT_TRUE(Tolmen::add_resource(tag, "k = Other\n").has_value()) << tag;
    }
}

TEST_F(TolmenTest, ClashingKeysKeepFirstTextAndReportEachClash) {
    add("en", "a = A\nb = B\n");
    auto again = Tolmen::add_resource("en", "b = B2\nc = C\na = A2\n");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), TOLMENErrorKind::Fluent);
    // The clashes follow the order of the second catalog, b before a, and are joined without a
    // separator.
    EXPECT_EQ(again.error().text(), "Overriding error message, bOverriding error message, a");
    EXPECT_EQ(Tolmen::tolmen("a"), "A");
    EXPECT_EQ(Tolmen::tolmen("b"), "B");
    // The key that does not clash is added although the call failed.
    EXPECT_EQ(Tolmen::tolmen("c"), "C");
}

// A key repeated within one catalog clashes in the same way as one from an earlier catalog. The
// call then fails before "de" is listed, so LANG finds no German to choose, and y cannot be
// reached although it was stored.
TEST_F(TolmenTest, LanguageWithClashIsNotRegistered) {
    setenv("LANG", "de_DE.UTF-8", 1);
    add("en", "x = English\n");
    auto added = Tolmen::add_resource("de", "x = Eins\nx = Zwei\ny = Drei\n");
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().text(), "Overriding error message, x");
    // German is not a registered language, so English is chosen and German is no fallback.
    EXPECT_EQ(Tolmen::tolmen("x"), "English");
    EXPECT_EQ(Tolmen::tolmen("y"), "en: {y}");
}

TEST_F(TolmenTest, LazyCatalogsAnswerAsEagerOnesOnlyWhenLookedUp) {
    setenv("LANG", "ru_RU.UTF-8", 1);
    // Registered lazily, a broken catalog is accepted: nothing is parsed yet.
    ASSERT_TRUE(Tolmen::add_resource_lazily("en", "k = Hello\nonly_en = English only\n").has_value());
    ASSERT_TRUE(Tolmen::add_resource_lazily("ru", "k = Привет\n").has_value());
    ASSERT_TRUE(Tolmen::add_resource_lazily("de", "1k = kaputt\n").has_value());
    // An eager catalog added later for a tag comes after the lazy one before it.
    auto later = Tolmen::add_resource("ru", "k = Другое\nextra = Ещё\n");
    // The eager call parses the queued Russian catalog first, so k is already held when the new
    // text arrives; extra is added all the same.
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind(), TOLMENErrorKind::Fluent);
    EXPECT_EQ(Tolmen::tolmen("k"), "Привет");
    EXPECT_EQ(Tolmen::tolmen("extra"), "Ещё");
    // The fallback language is parsed when a key is missing in the chosen one.
    EXPECT_EQ(Tolmen::tolmen("only_en"), "English only");
    // This search goes through every language, so the German catalog is parsed here for the first
    // time. Its syntax error goes to standard error and does not affect the returned text.
    EXPECT_EQ(Tolmen::tolmen("missing"), "ru: {missing}");
    // The tag is checked at registration even though the catalog itself would be parsed later.
    auto bad_tag = Tolmen::add_resource_lazily("en US", "k = x\n");
    ASSERT_FALSE(bad_tag.has_value());
    EXPECT_EQ(bad_tag.error().kind(), TOLMENErrorKind::Locale);
}

}  // namespace
