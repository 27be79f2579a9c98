// The generic JSON decoder: each decoding rule over a sample record that has
// every kind of member, the syntax and type error texts, and deep nesting.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/console/console.hpp"
#include "platform/json/decode.hpp"

namespace sample {

using platform::json::AnyValue;
using platform::json::Field;
using platform::json::RawValue;

// Checks DecodeJson against sample records whose JsonFields overloads tie JSON keys to members.
// Most cases run through Check, which decodes into an empty or a prefilled record and compares the
// record's console text and the error message. One string thus shows both what was filled and what
// was left alone. The later tests cover Unicode repair, values kept as raw text, and the nesting
// limit, the last also on a thread with a small stack.
struct Inner {
  std::string Name;
  std::int64_t Count = 0;
};
// The pointer has no name and is never read: its type alone selects the overload. The name given
// to Describe is the one type errors print, as in "Inner.Count of type int64".
constexpr auto JsonFields(const Inner*) {
  return platform::json::Describe("Inner", Field("Name", &Inner::Name), Field("Count", &Inner::Count));
}

struct Sample {
  std::string Text;
  bool Flag = false;
  std::int64_t Number = 0;
  Inner Child;
  std::vector<std::string> Words;
  std::map<std::string, Inner> ByKey;
  RawValue Raw;
  AnyValue Any;
};
// The keys mix letter cases and differ from the member names, so a match can only come from this
// table. Type errors quote the key as well: "Sample.byKey", not "Sample.ByKey".
constexpr auto JsonFields(const Sample*) {
  return platform::json::Describe("Sample", Field("text", &Sample::Text), Field("Flag", &Sample::Flag),
                                  Field("number", &Sample::Number), Field("child", &Sample::Child),
                                  Field("words", &Sample::Words), Field("byKey", &Sample::ByKey),
                                  Field("Raw", &Sample::Raw), Field("any", &Sample::Any));
}

// Two keys that differ only in case.
struct Twins {
  std::string Lower;
  std::string Upper;
};
// The order counts: a key such as "Id" equals neither name exactly and goes to the first one
// described, "id".
constexpr auto JsonFields(const Twins*) {
  return platform::json::Describe("Twins", Field("id", &Twins::Lower), Field("ID", &Twins::Upper));
}

// A record whose inner value waits in the document it came from.
struct Outer {
  platform::json::RawView Inner;
  std::string Kind;
};
constexpr auto JsonFields(const Outer*) {
  return platform::json::Describe("Outer", Field("inner", &Outer::Inner), Field("kind", &Outer::Kind));
}

}  // namespace sample

namespace {

using platform::console::Text;
using platform::json::DecodeJson;
using sample::Sample;

// A record with every field already set, to see what a decode leaves alone.
Sample Prefilled() {
  Sample s;
  s.Text = "old";
  s.Flag = true;
  s.Number = 9;
  s.Child = {"kid", 4};
  s.Words = {"w"};
  s.ByKey = {{"k", {"v", 1}}};
  s.Raw.text = "[0]";
  s.Any.text = "{}";
  return s;
}
// The console form of what Prefilled returns, so the two have to change together. The last two
// items, [0] and {}, are the texts held by Raw and Any.
const std::string kPrefilled = "{old true 9 {kid 4} [w] map[k:{v 1}] [0] {}}";
// An empty text prints as nothing, hence the space right after the brace. Two spaces come before
// <nil> because Raw is empty there, while an unset Any prints as <nil>.
const std::string kEmpty = "{ false 0 { 0} [] map[]  <nil>}";

struct Case {
  const char* name;
  std::string json;
  bool prefilled;
  std::string record;  // the record's console form after decoding
  std::string error;   // "" for none
};

// The record is compared even when an error is expected, since a type error still lets the other
// fields fill, while a syntax error has to leave them untouched.
void Check(const Case& c) {
  Sample s = c.prefilled ? Prefilled() : Sample{};
  const platform::Error err = DecodeJson(c.json, s);
  EXPECT_EQ(Text(s), c.record) << c.name;
  EXPECT_EQ(err.Message(), c.error) << c.name;
}

TEST(JsonDecode, KeysMatchExactlyThenIgnoringCase) {
  const Case cases[] = {
      {"exact keys", R"({"text":"hi","Flag":true,"number":-7,"child":{"Name":"n","Count":3},"words":["a","b"],)"
                     R"("byKey":{"k":{"Name":"x"}},"Raw":{"a": 1},"any":[1, 2]})",
       false, "{hi true -7 {n 3} [a b] map[k:{x 0}] {\"a\": 1} [1, 2]}", ""},
      {"other case", R"({"TEXT":"hi","flag":true,"NUMBER":7,"Child":{"name":"n","COUNT":2},"raw":1})", false,
       "{hi true 7 {n 2} [] map[] 1 <nil>}", ""},
      {"unknown keys skipped whole", R"({"other":{"text":"no","x":[1,{"y":null}]},"text":"t","more":[]})", false,
       "{t false 0 { 0} [] map[]  <nil>}", ""},
      {"absent keys keep values", "{}", true, kPrefilled, ""},
      {"escapes in texts and keys", R"({"te\u0078t":"a\"b\u00e9\n\\"})", false,
       "{a\"b\xc3\xa9\n\\ false 0 { 0} [] map[]  <nil>}", ""},
      {"later duplicate wins", R"({"text":"a","text":"b","words":["x"],"words":["y","z"]})", false,
       "{b false 0 { 0} [y z] map[]  <nil>}", ""},
      {"duplicate record merges", R"({"child":{"Name":"a"},"child":{"Count":2}})", false,
       "{ false 0 {a 2} [] map[]  <nil>}", ""},
      {"top-level null", "null", true, kPrefilled, ""},
  };
  for (const auto& c : cases) Check(c);

  // An exact match is preferred whatever the order of the keys. In the last case "iD" matches only
  // when case is ignored and goes to "id", while "ID" finds its own field, giving {c d}.
  const struct {
    std::string json;
    std::string record;
  } twins[] = {
      {R"({"ID":"a","id":"b"})", "{b a}"},
      {R"({"Id":"c"})", "{c }"},
      {R"({"iD":"c","ID":"d"})", "{c d}"},
  };
  for (const auto& t : twins) {
    sample::Twins record;
    EXPECT_FALSE(DecodeJson(t.json, record)) << t.json;
    EXPECT_EQ(Text(record), t.record) << t.json;
  }
}

TEST(JsonDecode, NullKeepsScalarsAndRecordsAndEmptiesCollections) {
  // Raw records the null as text, whereas Any becomes unset. Inside collections, a null list
  // element reads as an empty text, and a null map entry is added as an empty record. The
  // prefilled entry "k" remains, so an object adds to a map, while an array replaces a list.
  const Case cases[] = {
      {"all null", R"({"text":null,"Flag":null,"number":null,"child":null,"words":null,"byKey":null,)"
                   R"("Raw":null,"any":null})",
       true, "{old true 9 {kid 4} [] map[] null <nil>}", ""},
      {"null inside", R"({"child":{"Name":null},"words":["a",null],"byKey":{"n":null}})", true,
       "{old true 9 {kid 4} [a ] map[k:{v 1} n:{ 0}] [0] {}}", ""},
  };
  for (const auto& c : cases) Check(c);
}

TEST(JsonDecode, InvalidTextFillsNothing) {
  // Most faults come after a good "text" member, yet "old" remains: nothing is stored from a text
  // that proves invalid further on. Offsets count bytes from 0: in {"text":"new"} x the closing
  // brace is at 13 and the x at 15. Input that merely stops gives no offset. The stray \xff is
  // reported as \xef, the first byte of the U+FFFD that replaces it.
  const Case cases[] = {
      {"empty", "", true, kPrefilled, "unexpected end of JSON input"},
      {"white space", " \n\t ", true, kPrefilled, "unexpected end of JSON input"},
      {"truncated object", R"({"text":"new")", true, kPrefilled, "unexpected end of JSON input"},
      {"truncated string", R"({"text":"ne)", true, kPrefilled, "unexpected end of JSON input"},
      {"truncated literal", R"({"Flag":tru)", true, kPrefilled, "unexpected end of JSON input"},
      {"trailing garbage", R"({"text":"new"} x)", true, kPrefilled,
       "invalid character 'x' after top-level value at offset 15"},
      {"second form field", R"({"text":"new"}&b=c)", true, kPrefilled,
       "invalid character '&' after top-level value at offset 14"},
      {"second value", R"({"text":"new"}{})", true, kPrefilled,
       "invalid character '{' after top-level value at offset 14"},
      {"bad value", R"({"text":"new","Flag":x})", true, kPrefilled, "invalid character 'x' at offset 21"},
      {"misspelt literal", R"({"text":"new","Flag":trUe})", true, kPrefilled, "invalid character 'U' at offset 23"},
      {"missing colon", R"({"text" "new"})", true, kPrefilled, "invalid character '\"' at offset 8"},
      {"trailing comma", R"({"words":["a",]})", true, kPrefilled, "invalid character ']' at offset 14"},
      {"single quotes", R"({'text':1})", true, kPrefilled, "invalid character '\\'' at offset 1"},
      {"control byte in text", "{\"text\":\"a\x01\"}", true, kPrefilled, "invalid character '\\x01' at offset 10"},
      {"bad escape", R"({"text":"\q"})", true, kPrefilled, "invalid character 'q' at offset 10"},
      // Outside a text even a repaired byte is no JSON.
      {"invalid UTF-8 between values", "{\"text\":\"a\" \xff}", true, kPrefilled,
       "invalid character '\\xef' at offset 12"},
      {"leading zero", R"({"number":01})", true, kPrefilled, "invalid character '1' at offset 11"},
  };
  for (const auto& c : cases) Check(c);
}

// Bytes that are not UTF-8 and lone surrogate escapes read as U+FFFD, one
// per byte, as the usual decoders do; the rest of the text is kept.
TEST(JsonDecode, InvalidUnicodeInTextsReadsAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    const char* name;
    std::string json;
    std::string text;
  } cases[] = {
      {"stray byte", "{\"text\":\"Ana\xff\"}", "Ana" + r},
      {"cut sequence", "{\"text\":\"\xe2\x82 ok\"}", r + r + " ok"},
      {"encoded surrogate", "{\"text\":\"\xed\xa0\x80\"}", r + r + r},
      {"overlong form", "{\"text\":\"\xc0\xaf\"}", r + r},
      {"lone high surrogate", R"({"text":"a\ud83dz"})", "a" + r + "z"},
      {"lone low surrogate", R"({"text":"\uDE00"})", r},
      {"high then another high", R"({"text":"\ud83d\ud83d\ude00"})", r + "\xF0\x9F\x98\x80"},
      {"pair kept", R"({"text":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"escaped backslash", R"({"text":"\\ud800"})", "\\ud800"},
      {"valid text untouched", "{\"text\":\"Jos\xc3\xa9 \\u00e9\"}", "Jos\xc3\xa9 \xc3\xa9"},
  };
  for (const auto& c : cases) {
    sample::Sample record;
    record.Number = 5;
    const platform::Error error = DecodeJson(c.json, record);
    EXPECT_FALSE(error) << c.name << ": " << error.Message();
    EXPECT_EQ(record.Text, c.text) << c.name;
  }
  // In a key too: the field is still matched by the rest of the text.
  sample::Sample record;
  // The damaged key matches no field and is skipped with its value; the number after it has to
  // arrive all the same.
  EXPECT_FALSE(DecodeJson("{\"text\":\"x\",\"k\xff\":1,\"number\":3}", record));
  EXPECT_EQ(record.Number, 3);
}

TEST(JsonDecode, WrongKindIsATypeErrorAndTheRestStillFills) {
  // A value of the wrong kind leaves its field as it was, or leaves an empty element in a list:
  // ["a",2,"c"] gives [a  c]. Decoding goes on, and the first error is the one returned. It names
  // the innermost record, Inner.Count rather than a path from Sample. An int64 takes no fraction
  // or exponent, so 1e3 is refused although its value is whole, and 9223372036854775808 is one
  // past the largest.
  const Case cases[] = {
      {"number for text", R"({"text":5,"Flag":true,"number":2})", false, "{ true 2 { 0} [] map[]  <nil>}",
       "json: cannot unmarshal number into field Sample.text of type string"},
      {"first error is returned", R"({"Flag":"yes","text":1,"number":3})", false, "{ false 3 { 0} [] map[]  <nil>}",
       "json: cannot unmarshal string into field Sample.Flag of type bool"},
      {"fraction", R"({"number":1.5,"text":"t"})", true, "{t true 9 {kid 4} [w] map[k:{v 1}] [0] {}}",
       "json: cannot unmarshal number 1.5 into field Sample.number of type int64"},
      {"exponent", R"({"number":1e3})", false, kEmpty,
       "json: cannot unmarshal number 1e3 into field Sample.number of type int64"},
      {"above int64", R"({"number":9223372036854775808})", false, kEmpty,
       "json: cannot unmarshal number 9223372036854775808 into field Sample.number of type int64"},
      {"beyond a double", R"({"number":1e400,"Raw":123456789012345678901234567890})", false,
       "{ false 0 { 0} [] map[] 123456789012345678901234567890 <nil>}",
       "json: cannot unmarshal number 1e400 into field Sample.number of type int64"},
      {"int64 limits", R"({"number":-9223372036854775808,"child":{"Count":9223372036854775807}})", false,
       "{ false -9223372036854775808 { 9223372036854775807} [] map[]  <nil>}", ""},
      {"text for number", R"({"number":"5"})", false, kEmpty,
       "json: cannot unmarshal string into field Sample.number of type int64"},
      {"nested field", R"({"child":{"Name":"n","Count":true}})", false, "{ false 0 {n 0} [] map[]  <nil>}",
       "json: cannot unmarshal bool into field Inner.Count of type int64"},
      {"text for record", R"({"child":"x","text":"t"})", true, "{t true 9 {kid 4} [w] map[k:{v 1}] [0] {}}",
       "json: cannot unmarshal string into field Sample.child of type Inner"},
      {"list element", R"({"words":["a",2,"c"]})", false, "{ false 0 { 0} [a  c] map[]  <nil>}",
       "json: cannot unmarshal number into field Sample.words of type string"},
      {"object for list", R"({"words":{}})", true, kPrefilled,
       "json: cannot unmarshal object into field Sample.words of type []string"},
      {"array for map", R"({"byKey":[]})", true, kPrefilled,
       "json: cannot unmarshal array into field Sample.byKey of type map[string]Inner"},
      {"top level", R"(["text"])", true, kPrefilled, "json: cannot unmarshal array into value of type Sample"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(JsonDecode, RawValuesKeepTheirExactBytes) {
  const struct {
    std::string value;
  } cases[] = {
      {"{ \"Info\" :\t{\"Sender\": \"1@s\"} ,\n \"x\":[ 1 , 2 ] }"},
      {"[ ]"},
      {"\"a\\u0041 b\""},
      {"-0.5e+2"},
      {"null"},
      {"true"},
  };
  for (const auto& c : cases) {
    Sample s;
    // White space is put around each value as well as inside some of them: what surrounds a value
    // must not reach the stored text, what lies within must stay byte for byte.
    const std::string json = "{\"Raw\":  " + c.value + " \n, \"any\" : " + c.value + "\t}";
    EXPECT_FALSE(DecodeJson(json, s)) << json;
    EXPECT_EQ(s.Raw.text, c.value);
    // Any turns null into its unset state, an empty text, where Raw keeps the four letters.
    EXPECT_EQ(s.Any.text, c.value == "null" ? "" : c.value);
  }
  platform::json::RawValue top;
  EXPECT_FALSE(DecodeJson("  {\"a\": [1]}  ", top));
  // A raw value at the top level also loses the white space around it.
  EXPECT_EQ(top.text, "{\"a\": [1]}");
}

// A value kept as a view decodes from its document as its own text would:
// where it stands when it is an object, else as a text of its own, with
// the document's repairs and the same errors.
TEST(JsonDecode, ValuesKeptAsViewsDecodeFromTheirDocument) {
  const struct {
    const char* name;
    std::string json;
    std::string inner;  // its console form, decoded over {kid 4}
    std::string error;
  } cases[] = {
      {"an object", R"({"inner":{"Name":"a","Count":2},"kind":"k"})", "{a 2}", ""},
      {"other case, spaced", "{\"INNER\" :\t{ \"name\" : \"b\" } ,\n\"kind\":\"k\"}", "{b 4}", ""},
      {"unknown values inside", R"({"inner":{"x":[[[]],{"y":"}"}],"Name":"d"}})", "{d 4}", ""},
      {"type error inside", R"({"inner":{"Count":"x","Name":"c"}})", "{c 4}",
       "json: cannot unmarshal string into field Inner.Count of type int64"},
      {"later duplicate replaces", R"({"inner":{"Name":"a","Count":1},"inner":{"Name":"b"}})", "{b 4}", ""},
      {"null", R"({"inner":null})", "{kid 4}", ""},
      {"absent", R"({"kind":"k"})", "{kid 4}", "unexpected end of JSON input"},
      {"a number", R"({"inner":5})", "{kid 4}", "json: cannot unmarshal number into value of type Inner"},
      {"an array", R"({"inner":[{"Name":"x"}]})", "{kid 4}", "json: cannot unmarshal array into value of type Inner"},
      {"invalid UTF-8 repaired", "{\"inner\":{\"Name\":\"a\xff" "b\"}}", "{a\xEF\xBF\xBD" "b 4}", ""},
      {"lone surrogate repaired", R"({"inner":{"Name":"\ud800"}})", "{\xEF\xBF\xBD 4}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::json::Document document(c.json);
    EXPECT_FALSE(document.SyntaxError());
    sample::Outer outer;
    EXPECT_FALSE(document.Decode(outer));
    sample::Inner inner{"kid", 4};
    EXPECT_EQ(document.Decode(outer.Inner, inner).Message(), c.error);
    EXPECT_EQ(Text(inner), c.inner);
  }

  // A text that is not valid decodes nothing, and says why each time.
  const platform::json::Document broken(R"({"inner":{"Name":"a"},"kind":"k")");
  EXPECT_EQ(broken.SyntaxError().Message(), "unexpected end of JSON input");
  sample::Outer outer;
  EXPECT_EQ(broken.Decode(outer).Message(), "unexpected end of JSON input");
  EXPECT_EQ(outer.Kind, "");
  sample::Inner inner{"kid", 4};
  EXPECT_EQ(broken.Decode(outer.Inner, inner).Message(), "unexpected end of JSON input");
  EXPECT_EQ(Text(inner), "{kid 4}");
}

//---------------------------------------------------------------------------
// Nesting

std::string Nested(std::size_t depth, const std::string& inside) {
  // Nested(2, "x") gives [[x]].
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

TEST(JsonDecode, NestingIsLimited) {
  // The record itself is the first level.
  Sample s;
  // The object and 999 arrays make exactly 1000 levels, the deepest text accepted.
  EXPECT_FALSE(DecodeJson("{\"Raw\":" + Nested(999, "") + "}", s));
  EXPECT_EQ(s.Raw.text, Nested(999, ""));

  s = Prefilled();
  // The prefix {"Raw": takes offsets 0 to 6, so the 1000th bracket, which opens level 1001, is at
  // 7 + 999 = 1006.
  EXPECT_EQ(DecodeJson("{\"Raw\":" + Nested(1000, "") + "}", s).Message(),
            "nesting deeper than 1000 levels at offset 1006");
  EXPECT_EQ(Text(s), kPrefilled);

  s = Prefilled();
  // With no object around them, the 1001st bracket is at offset 1000. The error names that place
  // although 99,000 levels follow, so the limit applies on the way down and not at the bottom.
  EXPECT_EQ(DecodeJson(Nested(100000, ""), s).Message(), "nesting deeper than 1000 levels at offset 1000");
}

// The deepest accepted text, valid and with a fault at the bottom, on a
// stack the size of a connection thread's.
TEST(JsonDecode, DeepestTextFitsAConnectionThreadStack) {
  struct Job {
    // An empty message means success, so the fields start as "not run": a decode that was never
    // reached cannot pass for a good one.
    std::string valid_error = "not run";
    std::string invalid_error = "not run";
  } job;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the results travel through the void pointer instead.
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    Sample s;
    j->valid_error = DecodeJson("{\"Raw\":" + Nested(999, "") + "}", s).Message();
    j->invalid_error = DecodeJson("{\"Raw\":" + Nested(999, "x") + "}", s).Message();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // std::thread offers no way to choose a stack size, hence pthreads. The size here is 512 KiB.
  pthread_attr_setstacksize(&attr, 512u << 10);
  pthread_t thread;
  // Fatal rather than a plain expectation, because joining needs a thread that was really created.
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // The thread writes into job, a local of this function, so it has to end before the results are
  // read and before the function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.valid_error, "");
  // The fault is met at the deepest level allowed: 7 bytes of prefix and 999 brackets put the x at
  // offset 1006. The depth is accepted, so the character is reported and not the nesting.
  EXPECT_EQ(job.invalid_error, "invalid character 'x' at offset 1006");
}

}  // namespace
