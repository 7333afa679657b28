/*
 * Checks Call's argument decoder and its rule of exactly one reply. A table of argument texts
 * drives each decode overload with the key "k". A row either compares the decoded value with the
 * input or compares the rejection text with kPrefix plus the expected reason. The reply tests give
 * each Call a recording sink and count what reaches it, whether the call is resolved, rejected,
 * dropped, moved from or assigned over.
 */
#include "desk/call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/recording_sink.h"

namespace desk {
namespace {

using nlohmann::json;

using Recording = shell_test::RecordingSink;

// Every test call is the command "cmd" from the "main" window. The decode tests pass no sink, so
// nothing records their calls' replies.
Call make_call(json args, std::shared_ptr<ReplySink> sink = nullptr) {
  return Call("cmd", std::move(args), CallSource{"main", "main", "twk://localhost"},
              std::move(sink));
}

// One value per decode overload; a table row names the overload it exercises.
enum class Want { Text, U16, I64, Bool, F64, Texts };

struct DecodeCase {
  const char* args;  // JSON text of the arguments object
  Want want;
  const char* error;  // empty: decodes
};

// Every failure text begins with this, naming key k and command cmd, so a row lists only the
// reason after it.
const char* const kPrefix = "invalid args `k` for command `cmd`: ";

// The rows show that a key spelled with other case ("K") counts as missing, and that u16 refuses
// 3.0 as a floating point even though it is integral. They also show that i64 takes its full range
// but not 9223372036854775808, one past its maximum, and that a bad element of a sequence is
// reported by its own type.
const DecodeCase kCases[] = {
    {R"({"k":"x"})", Want::Text, ""},
    {R"({"k":""})", Want::Text, ""},
    {R"({})", Want::Text, "command cmd missing required key k"},
    {R"({"K":"x"})", Want::Text, "command cmd missing required key k"},
    {R"({"k":5})", Want::Text, "invalid type: integer `5`, expected a string"},
    {R"({"k":-5})", Want::Text, "invalid type: integer `-5`, expected a string"},
    {R"({"k":null})", Want::Text, "invalid type: null, expected a string"},
    {R"({"k":{"a":1}})", Want::Text, "invalid type: map, expected a string"},
    {R"({"k":[1]})", Want::Text, "invalid type: sequence, expected a string"},
    {R"({"k":true})", Want::Text, "invalid type: boolean `true`, expected a string"},
    {R"({"k":1.5})", Want::Text, "invalid type: floating point `1.5`, expected a string"},

    {R"({"k":0})", Want::U16, ""},
    {R"({"k":65535})", Want::U16, ""},
    {R"({"k":1.5})", Want::U16, "invalid type: floating point `1.5`, expected u16"},
    {R"({"k":3.0})", Want::U16, "invalid type: floating point `3.0`, expected u16"},
    {R"({"k":70000})", Want::U16, "invalid value: integer `70000`, expected u16"},
    {R"({"k":65536})", Want::U16, "invalid value: integer `65536`, expected u16"},
    {R"({"k":-1})", Want::U16, "invalid value: integer `-1`, expected u16"},
    {R"({"k":"x"})", Want::U16, "invalid type: string \"x\", expected u16"},
    {R"({"k":"5"})", Want::U16, "invalid type: string \"5\", expected u16"},
    {R"({"k":null})", Want::U16, "invalid type: null, expected u16"},
    {R"({})", Want::U16, "command cmd missing required key k"},

    {R"({"k":-9223372036854775808})", Want::I64, ""},
    {R"({"k":9223372036854775807})", Want::I64, ""},
    {R"({"k":9223372036854775808})", Want::I64,
     "invalid value: integer `9223372036854775808`, expected i64"},
    {R"({"k":2.5})", Want::I64, "invalid type: floating point `2.5`, expected i64"},
    {R"({"k":"x"})", Want::I64, "invalid type: string \"x\", expected i64"},
    {R"({"k":false})", Want::I64, "invalid type: boolean `false`, expected i64"},

    {R"({"k":true})", Want::Bool, ""},
    {R"({"k":1})", Want::Bool, "invalid type: integer `1`, expected a boolean"},
    {R"({"k":"true"})", Want::Bool, "invalid type: string \"true\", expected a boolean"},
    {R"({"k":null})", Want::Bool, "invalid type: null, expected a boolean"},
    {R"({})", Want::Bool, "command cmd missing required key k"},

    {R"({"k":1.5})", Want::F64, ""},
    {R"({"k":-3})", Want::F64, ""},
    {R"({"k":"1"})", Want::F64, "invalid type: string \"1\", expected f64"},
    {R"({"k":null})", Want::F64, "invalid type: null, expected f64"},

    {R"({"k":[]})", Want::Texts, ""},
    {R"({"k":["a","b"]})", Want::Texts, ""},
    {R"({"k":"a"})", Want::Texts, "invalid type: string \"a\", expected a sequence"},
    {R"({"k":["a",2]})", Want::Texts, "invalid type: integer `2`, expected a string"},
    {R"({"k":{"0":"a"}})", Want::Texts, "invalid type: map, expected a sequence"},
    {R"({})", Want::Texts, "command cmd missing required key k"},
};

// The starting "stale" value shows that decode_optional empties `out` before looking, so a missing
// or null key leaves it empty.
TEST(CallDecode, OptionalKeys) {
  Call call = make_call(json{{"absent_is_null", nullptr}, {"n", 4}, {"s", 4}});
  std::string error;
  std::optional<std::string> text{"stale"};
  EXPECT_TRUE(call.decode_optional("missing", text, error));
  EXPECT_FALSE(text);
  EXPECT_TRUE(call.decode_optional("absent_is_null", text, error));
  EXPECT_FALSE(text);
  std::optional<std::int64_t> number;
  EXPECT_TRUE(call.decode_optional("n", number, error));
  EXPECT_EQ(number, 4);
  // A present key of the wrong type still fails, with the same prefixed text as a required key.
  EXPECT_FALSE(call.decode_optional("s", text, error));
  EXPECT_EQ(error,
            "invalid args `s` for command `cmd`: invalid type: integer `4`, expected a string");
}

TEST(CallDecode, Table) {
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.args);
    json args = json::parse(c.args);
    // make_call takes its own copy of `args`, so args["k"] stays available for the comparisons
    // below.
    Call call = make_call(args);
    std::string error;
    bool ok = false;
    switch (c.want) {
      case Want::Text: {
        std::string out;
        ok = call.decode("k", out, error);
        if (ok) {
          // A successful decode must round-trip: the decoded value, turned back into JSON, equals
          // the input.
          EXPECT_EQ(json(out), args["k"]);
        }
        break;
      }
      case Want::U16: {
        // The start values of the other overloads differ from every successful row's value, so a
        // decode that succeeds without writing `out` is caught.
        std::uint16_t out = 1;
        ok = call.decode("k", out, error);
        if (ok) {
          EXPECT_EQ(json(out), args["k"]);
        }
        break;
      }
      case Want::I64: {
        std::int64_t out = 1;
        ok = call.decode("k", out, error);
        if (ok) {
          EXPECT_EQ(json(out), args["k"]);
        }
        break;
      }
      case Want::Bool: {
        bool out = false;
        ok = call.decode("k", out, error);
        if (ok) {
          EXPECT_EQ(json(out), args["k"]);
        }
        break;
      }
      case Want::F64: {
        double out = 0;
        ok = call.decode("k", out, error);
        if (ok) {
          // The -3 row is held as an integer; converting it to double puts both sides in floating
          // point before they are compared.
          EXPECT_EQ(json(out), json(args["k"].get<double>()));
        }
        break;
      }
      case Want::Texts: {
        // With the [] row this shows that `out` is replaced, not appended to.
        std::vector<std::string> out{"left over"};
        ok = call.decode("k", out, error);
        if (ok) {
          EXPECT_EQ(json(out), args["k"]);
        }
        break;
      }
    }
    // An empty expected text means the decode must succeed; on failure the decoder's message is
    // printed to show why.
    if (*c.error == '\0') {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, std::string(kPrefix) + c.error);
    }
  }
}

// Arguments that are not an object report any key as missing, inside the usual prefix.
TEST(CallDecode, ArgumentsThatAreNoObjectLackEveryKey) {
  std::string out, error;
  EXPECT_FALSE(make_call(json::array({1})).decode("path", out, error));
  EXPECT_EQ(error, "invalid args `path` for command `cmd`: command cmd missing required key path");
}

// After the first resolve the call is no longer pending, so the later resolve and reject, and the
// destructor at the end of the scope, add nothing.
TEST(CallReply, ExactlyOnce) {
  auto sink = std::make_shared<Recording>();
  {
    Call call = make_call(json::object(), sink);
    EXPECT_TRUE(call.pending());
    call.resolve(json{{"a", 1}});
    EXPECT_FALSE(call.pending());
    call.resolve(json(2));
    call.reject("late");
  }
  ASSERT_EQ(sink->replies().size(), 1u);
  // resolve(json) sends compact text, so {"a":1} arrives without spaces.
  EXPECT_EQ(sink->replies()[0], std::make_pair(true, std::string(R"({"a":1})")));

  auto rejected = std::make_shared<Recording>();
  {
    Call call = make_call(json::object(), rejected);
    call.reject("no");
    // The reject sent the string "no" as the JSON text "\"no\""; this resolve is ignored.
    call.resolve(std::string("\"yes\""));
  }
  ASSERT_EQ(rejected->replies().size(), 1u);
  EXPECT_EQ(rejected->replies()[0], std::make_pair(false, std::string(R"("no")")));
}

// A call that goes out of scope without a reply reaches its sink as a rejection naming the
// command.
TEST(CallReply, DroppedOrOverwrittenCallIsRejected) {
  auto dropped = std::make_shared<Recording>();
  { Call call = make_call(json::object(), dropped); }
  ASSERT_EQ(dropped->replies().size(), 1u);
  EXPECT_EQ(dropped->replies()[0],
            std::make_pair(false, std::string(R"("command cmd ended without a reply")")));

  // Moving hands the one reply on; the moved-from call no longer owes one.
  auto moved = std::make_shared<Recording>();
  {
    Call from = make_call(json::object(), moved);
    Call to(std::move(from));
    // Moving hands the reply channel on, so the moved-from call reports nothing pending.
    EXPECT_FALSE(from.pending());
    to.resolve(std::string("null"));
  }
  ASSERT_EQ(moved->replies().size(), 1u);
  EXPECT_TRUE(moved->replies()[0].first);

  // Assigning over a pending call rejects the one it replaces.
  auto first = std::make_shared<Recording>(), second = std::make_shared<Recording>();
  {
    Call a = make_call(json::object(), first);
    // Assignment rejects the call being replaced through its own sink before taking the new one.
    a = make_call(json::object(), second);
    a.resolve(std::string("1"));
  }
  ASSERT_EQ(first->replies().size(), 1u);
  EXPECT_FALSE(first->replies()[0].first);
  ASSERT_EQ(second->replies().size(), 1u);
  EXPECT_TRUE(second->replies()[0].first);
}

}  // namespace
}  // namespace desk
