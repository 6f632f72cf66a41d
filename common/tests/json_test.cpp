// Records read through a field table: keys exact (any case where the reader asks), wrong kinds keep the default.
#include <gtest/gtest.h>

#include <functional>

#include "tavro/json.hpp"

using namespace tavro;

namespace {

struct Part {
  std::string id;
  double weight = 1;
  bool operator==(const Part&) const = default;
};

struct Rec {
  std::string name = "none";
  int64_t count = 7;
  double ratio = 0.5;
  bool on = true;
  std::vector<std::string> tags{"a"};
  std::optional<std::vector<int64_t>> sizes;
  std::map<std::string, Part> parts;
  Part main;
  std::vector<Part> list;
  std::string odd;
  bool operator==(const Rec&) const = default;
};

auto fieldsOf(JsonOf<Part>) { return std::tuple{jfield("id", &Part::id), jfield("weight", &Part::weight)}; }

// A member with a reader of its own: any value is taken as its text.
bool anyAsText(const json& v, std::string& out) {
  out = v.is_string() ? v.get<std::string>() : v.dump();
  return true;
}

auto fieldsOf(JsonOf<Rec>) {
  return std::tuple{jfield("name", &Rec::name),   jfield("count", &Rec::count), jfield("ratio", &Rec::ratio),
                    jfield("on", &Rec::on),       jfield("tags", &Rec::tags),   jfield("sizes", &Rec::sizes),
                    jfield("parts", &Rec::parts), jfield("main", &Rec::main),   jfield("list", &Rec::list),
                    jfield("odd", &Rec::odd, anyAsText)};
}

}  // namespace

TEST(JsonRecord, FieldsReadByKindWithTheRecordsDefaultsForTheRest) {
  struct Case {
    const char* what;
    const char* text;
    std::function<void(Rec&)> want;  // applied to a default record
  };
  const std::vector<Case> cases{
      {"every member", R"({"name": "n", "count": 3, "ratio": 2.5, "on": false, "tags": ["x", "y"], "sizes": [1, 2],
           "parts": {"p": {"id": "q"}}, "main": {"id": "m", "weight": 4}, "list": [{"id": "l"}], "odd": 5})",
       [](Rec& r) {
         r.name = "n", r.count = 3, r.ratio = 2.5, r.on = false, r.tags = {"x", "y"}, r.sizes = {{1, 2}};
         r.parts = {{"p", Part{"q", 1}}}, r.main = {"m", 4}, r.list = {{"l", 1}}, r.odd = "5";
       }},
      {"an empty object", "{}", [](Rec&) {}},
      {"keys in another case are other keys", R"({"NAME": "upper", "Count": 2, "name": "exact"})",
       [](Rec& r) { r.name = "exact"; }},
      {"unknown keys", R"({"extra": 1, "main": {"more": true}})", [](Rec&) {}},
      {"members of the wrong kind keep their defaults",
       R"({"name": 1, "count": "9", "ratio": "x", "on": "yes", "tags": "t", "sizes": {}, "parts": [], "main": 3,
           "list": {}})",
       [](Rec&) {}},
      {"null is a wrong kind too", R"({"name": null, "tags": null, "main": null, "sizes": null})", [](Rec&) {}},
      {"a fraction for a whole number is cut", R"({"count": -2.9})", [](Rec& r) { r.count = -2; }},
      {"a whole number for a fraction", R"({"ratio": 3})", [](Rec& r) { r.ratio = 3; }},
      {"lists keep the elements of their kind", R"({"tags": ["x", 1, null, "y"], "list": [{"id": "a"}, 2, "b"],
           "parts": {"p": {"id": "q"}, "r": 1}, "sizes": [1, "2", 3.5]})",
       [](Rec& r) {
         r.tags = {"x", "y"}, r.list = {{"a", 1}}, r.parts = {{"p", Part{"q", 1}}}, r.sizes = {{1, 3}};
       }},
      {"an empty list replaces the default one", R"({"tags": []})", [](Rec& r) { r.tags.clear(); }},
      {"a nested record of the wrong kind inside keeps its default", R"({"main": {"id": 4, "weight": 2}})",
       [](Rec& r) { r.main.weight = 2; }},
  };
  for (auto& c : cases) {
    Rec want;
    c.want(want);
    EXPECT_EQ(jrecord<Rec>(json::parse(c.text)), want) << c.what;
  }
}

TEST(JsonRecord, OnlyAnObjectIsARecord) {
  for (const char* text : {"[]", "\"x\"", "1", "null", "true"}) {
    Rec r;
    r.name = "kept";
    EXPECT_FALSE(jtake(json::parse(text), r)) << text;
    EXPECT_EQ(r.name, "kept") << text;
    EXPECT_EQ(jrecord<Rec>(json::parse(text)), Rec{}) << text;
  }
  Rec r;
  EXPECT_TRUE(jtake(json::object(), r));
}

// The strict readers name the first field of the wrong kind, in the table's order; absent
// and null fields fit, and a member's own reader decides for its member.
TEST(JsonRecord, TheFirstFieldOfTheWrongKindIsNamed) {
  struct Case {
    const char* text;
    std::string_view want;
  };
  const std::vector<Case> cases{
      {"{}", ""},
      {R"({"name": null, "main": null, "count": null})", ""},
      {R"({"name": "n", "count": 1.5, "tags": [1], "parts": {"p": 2}, "odd": []})", ""},
      {R"({"name": 1})", "name"},
      {R"({"count": "9", "name": 1})", "name"},
      {R"({"COUNT": "9"})", ""},
      {R"({"ratio": true, "on": 1})", "ratio"},
      {R"({"tags": "t"})", "tags"},
      {R"({"main": []})", "main"},
      {R"({"list": {}, "parts": []})", "parts"},
      {R"({"extra": 1, "sizes": {}})", "sizes"},
  };
  for (auto& c : cases) EXPECT_EQ(jwrongKind<Rec>(json::parse(c.text)), c.want) << c.text;
}

// On Linux "Name" and "name" are two keys as they are two files: only the readers whose
// documents allow any case (catalogs, panel bodies) ask for it, and then all the way down.
TEST(JsonRecord, KeysMatchExactlyUnlessTheReaderAllowsAnyCase) {
  struct Case {
    const char* what;
    const char* text;
    Keys keys;
    std::function<void(Rec&)> want;
    std::string_view wrongKind;
  };
  const std::vector<Case> cases{
      {"exact: another case is another key", R"({"NAME": "n", "Main": {"id": "m"}, "count": 1})", Keys::exact,
       [](Rec& r) { r.count = 1; }, ""},
      {"exact: a wrong kind under another case is not looked at", R"({"COUNT": "9"})", Keys::exact, [](Rec&) {}, ""},
      {"any case: the member is found", R"({"NAME": "n", "Count": 2})", Keys::anyCase,
       [](Rec& r) { r.name = "n", r.count = 2; }, ""},
      {"any case: an exact match wins", R"({"NAME": "upper", "name": "exact"})", Keys::anyCase,
       [](Rec& r) { r.name = "exact"; }, ""},
      {"any case: nested records and lists too", R"({"MAIN": {"ID": "m"}, "List": [{"Id": "l"}], "Parts": {"P": {"iD": "q"}}})",
       Keys::anyCase, [](Rec& r) { r.main.id = "m", r.list = {{"l", 1}}, r.parts = {{"P", Part{"q", 1}}}; }, ""},
      {"any case: a wrong kind is named", R"({"COUNT": "9"})", Keys::anyCase, [](Rec&) {}, "count"},
  };
  for (auto& c : cases) {
    Rec want;
    c.want(want);
    json v = json::parse(c.text);
    EXPECT_EQ(jrecord<Rec>(v, c.keys), want) << c.what;
    EXPECT_EQ(jwrongKind<Rec>(v, c.keys), c.wrongKind) << c.what;
  }
  json v = json::parse(R"({"Models": [1], "size": 2})");
  EXPECT_EQ(jfind(v, "models"), nullptr);
  ASSERT_NE(jfind(v, "models", Keys::anyCase), nullptr);
  EXPECT_EQ(*jfind(v, "models", Keys::anyCase), json::array({1}));
  EXPECT_EQ(jint(v, "SIZE", -1), -1);
  EXPECT_EQ(jint(v, "size", -1), 2);
}

// What copies, compares and prints a value recurses through it, so nesting is bounded at the parse.
TEST(Json, NestingDeeperThanTheLimitIsAnErrorNotACrash) {
  auto nested = [](int n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  EXPECT_TRUE(parseJSON(nested(maxJSONDepth, '[', ']')).ok());
  for (std::string text : {nested(maxJSONDepth + 1, '[', ']'), nested(100000, '[', ']'), std::string(1 << 20, '['),
                           "{\"a\":" + nested(200000, '[', ']') + "}"}) {
    auto r = parseJSON(text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err.message().find("nested deeper than"), std::string::npos) << r.err.message();
  }
  // brackets inside strings are text, escaped quotes included
  std::string quoted = "[\"" + std::string(100000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  auto r = parseJSON(quoted);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value[0].get<std::string>().size(), 101001u);
}

// A number read into a whole number of some width is taken only within that width: a time of
// 1e300 or 2^64-1 from a file is no value at all, never an undefined cast.
TEST(Json, WholeNumbersOutOfTheirRangeAreRefused) {
  struct Case {
    const char* text;
    std::optional<int64_t> as64;
    std::optional<int32_t> as32;
    std::optional<uint64_t> asU64;
  };
  const Case cases[] = {
      {"12", 12, 12, 12u},
      {"-3.9", -3, -3, std::nullopt},  // a fraction is cut toward zero
      {"1e300", std::nullopt, std::nullopt, std::nullopt},
      {"-1e300", std::nullopt, std::nullopt, std::nullopt},
      {"-9.3e18", std::nullopt, std::nullopt, std::nullopt},
      {"9.2233720368547758e18", std::nullopt, std::nullopt, 9223372036854775808u},  // 2^63
      {"-9.2233720368547758e18", INT64_MIN, std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt, UINT64_MAX},  // 2^64-1
      {"9223372036854775807", INT64_MAX, std::nullopt, 9223372036854775807u},
      {"-9223372036854775808", INT64_MIN, std::nullopt, std::nullopt},
      {"2147483648", 2147483648, std::nullopt, 2147483648u},
      {"-2147483648.5", -2147483648, INT32_MIN, std::nullopt},
      {"1.8446744073709552e19", std::nullopt, std::nullopt, std::nullopt},  // 2^64: one past
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json v = json::parse(c.text);
    int64_t a = 7;
    int32_t b = 7;
    uint64_t u = 7;
    EXPECT_EQ(jtake(v, a), c.as64.has_value());
    EXPECT_EQ(a, c.as64.value_or(7));
    EXPECT_EQ(jtake(v, b), c.as32.has_value());
    EXPECT_EQ(b, c.as32.value_or(7));
    EXPECT_EQ(jtake(v, u), c.asU64.has_value());
    EXPECT_EQ(u, c.asU64.value_or(7));
    EXPECT_EQ(jint(json{{"n", v}}, "n", 7), c.as64.value_or(7)) << "the default for a number out of range";
  }
  // a record names such a member as one of the wrong kind, and keeps its default
  json rec = json::parse(R"({"count": 1e300, "name": "n"})");
  EXPECT_EQ(jwrongKind<Rec>(rec), "count");
  EXPECT_EQ(jrecord<Rec>(rec).count, 7);
}
