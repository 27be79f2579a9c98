// Decoding JSON text into plain records. One generic decoder serves every
// record; a record only lists its fields once, next to its definition, with
// a free function `JsonFields` found by argument-dependent lookup:
//
//   struct Datum {
//     std::string FullName;
//     bool Found = false;
//   };
//   constexpr auto JsonFields(const Datum*) {
//     using platform::json::Field;
//     return platform::json::Describe("Datum",  // record name used in errors
//         Field("FullName", &Datum::FullName), Field("Found", &Datum::Found));
//   }
//   ...
//   Datum d;
//   platform::Error err = platform::json::DecodeJson(text, d);
//
// Member types: std::string, bool, std::int64_t, a record with JsonFields,
// std::vector<T>, std::map<std::string, T>, RawValue and AnyValue; RawView
// in records decoded from a Document (below).
//
// Rules:
// - A key matches the field with exactly that key, else the first field
//   whose key equals it case-insensitively; other keys are ignored. Fields
//   not in the input keep their values; a later duplicate key wins.
// - null leaves a text, boolean, integer or record unchanged, empties a list,
//   a map or an AnyValue, and is kept as the text null by a RawValue.
// - Each byte that is not part of valid UTF-8, and each \u escape of a lone
//   surrogate, reads as U+FFFD (platform/json/repair.hpp); offsets in error
//   texts then count in the repaired text.
// - Text that is not one valid JSON value (white space around it allowed)
//   fills nothing and gives a syntax error:
//     "unexpected end of JSON input"           (empty or truncated)
//     "invalid character 'x' at offset N"
//     "invalid character 'x' after top-level value at offset N"
//     "nesting deeper than 1000 levels at offset N"
//   N counts bytes from 0; a character outside printable ASCII shows as '\xNN'.
// - A value of the wrong kind leaves its field unchanged and gives a type
//   error; decoding goes on and the first such error is returned:
//     "json: cannot unmarshal number into field Info.Timestamp of type string"
//     "json: cannot unmarshal number 1.5 into field X.Count of type int64"
//   An integer field takes only a number without fraction or exponent that
//   fits in 64 signed bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::json {

// A JSON value kept as the exact bytes it had in the input (null included).
struct RawValue {
  std::string text;
};
// Any JSON value, kept as its exact bytes; null leaves it empty.
struct AnyValue {
  std::string text;
};
// A JSON value as a view of its exact bytes (null included) in the
// Document it was decoded from, for decoding it from there in turn; it lives
// no longer than the document.
struct RawView {
  std::string_view text;
};
// Console forms: the JSON text; an empty AnyValue prints as <nil>.
void AppendText(std::string& out, const RawValue& value);
void AppendText(std::string& out, const AnyValue& value);

//---------------------------------------------------------------------------
// Field tables

template <class Record, class Member>
struct Field {
  constexpr Field(std::string_view json_key, Member Record::*pointer) : key(json_key), member(pointer) {}
  std::string_view key;
  Member Record::*member;
};

template <class Record, class... Members>
struct Fields {
  std::string_view name;
  std::tuple<Field<Record, Members>...> list;
};

template <class Record, class... Members>
constexpr Fields<Record, Members...> Describe(std::string_view name, Field<Record, Members>... fields) {
  return {name, {fields...}};
}

template <class T>
concept Described = requires { JsonFields(static_cast<const T*>(nullptr)); };

template <class T>
Error DecodeJson(std::string_view text, T& out);
class Document;

// From now on the calling thread keeps its parsers' buffers (about 100 KiB)
// between documents of usual size, instead of allocating them for each one:
// for long-lived threads that decode many documents, such as the event
// loops. Other threads, thousands of which may be waiting at once, do not.
void KeepParsersOnThisThread();

//---------------------------------------------------------------------------
// The walk; the parser itself stays inside json_decode.cpp.

namespace detail {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// One value of the document being walked (opaque).
class Cursor;

// Where a value goes, for type errors: the record and the field's key
// (record empty for the top-level value).
struct Where {
  std::string_view record;
  std::string_view key;
};

struct Context {
  Error first_error;
};

// A non-owning reference to a callable, so the walk needs no templates on
// the parser's side.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  FunctionRef(F& f) : object_(&f), call_([](void* o, Args... a) -> R { return (*static_cast<F*>(o))(a...); }) {}
  R operator()(Args... a) const { return call_(object_, a...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

Kind KindOf(Cursor& c);
void ReadString(Cursor& c, std::string& out);
bool ReadBool(Cursor& c);
// False when the number has a fraction or exponent or does not fit.
bool ReadInt64(Cursor& c, std::int64_t& out);
// The value's exact bytes, a view of the text being walked.
std::string_view ReadRaw(Cursor& c);
void ForEachMember(Cursor& c, Context& ctx, FunctionRef<void(std::string_view, Cursor&)> visit);
void ForEachElement(Cursor& c, Context& ctx, FunctionRef<void(Cursor&)> visit);
// Records the first type error.
void TypeError(Context& ctx, Cursor& c, Kind received, const Where& where, const std::string& type,
               bool show_number);
bool EqualFold(std::string_view a, std::string_view b);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, RawValue>) return "RawValue";
  else if constexpr (std::is_same_v<T, RawView>) return "RawValue";
  else if constexpr (std::is_same_v<T, AnyValue>) return "any";
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsTextMap<T>::value) return "map[string]" + TypeName<typename T::mapped_type>();
  else if constexpr (Described<T>) return std::string(JsonFields(static_cast<const T*>(nullptr)).name);
  else static_assert(sizeof(T) == 0, "no JSON decoding for this type");
}

template <class T>
void DecodeValue(Cursor& c, Context& ctx, const Where& where, T& out);

// Whether a T decoded from a text would hold views of it (RawView).
template <class Record, class Member>
constexpr Member* MemberOf(const Field<Record, Member>&) {
  return nullptr;
}
template <class T>
constexpr bool HoldsViews() {
  if constexpr (std::is_same_v<T, RawView>) {
    return true;
  } else if constexpr (IsVector<T>::value) {
    return HoldsViews<typename T::value_type>();
  } else if constexpr (IsTextMap<T>::value) {
    return HoldsViews<typename T::mapped_type>();
  } else if constexpr (Described<T>) {
    return std::apply(
        [](const auto&... f) {
          return (HoldsViews<std::remove_pointer_t<decltype(MemberOf(f))>>() || ...);
        },
        JsonFields(static_cast<const T*>(nullptr)).list);
  } else {
    return false;
  }
}

template <class T>
void DecodeRecord(Cursor& c, Context& ctx, T& out) {
  static constexpr auto kFields = JsonFields(static_cast<const T*>(nullptr));
  constexpr std::size_t kNone = ~std::size_t{0};
  auto visit = [&](std::string_view key, Cursor& value) {
    // The exact key first, else the first key equal but for case.
    std::size_t found = kNone;
    std::apply([&](const auto&... f) {
      std::size_t i = 0;
      auto exact = [&](const auto& field) {
        if (found == kNone && field.key == key) found = i;
        ++i;
      };
      (exact(f), ...);
      i = 0;
      auto folded = [&](const auto& field) {
        if (found == kNone && EqualFold(field.key, key)) found = i;
        ++i;
      };
      (folded(f), ...);
    }, kFields.list);
    if (found == kNone) return;
    std::apply([&](const auto&... f) {
      std::size_t i = 0;
      auto fill = [&](const auto& field) {
        if (i++ == found) DecodeValue(value, ctx, Where{kFields.name, field.key}, out.*(field.member));
      };
      (fill(f), ...);
    }, kFields.list);
  };
  ForEachMember(c, ctx, visit);
}

template <class T>
void DecodeValue(Cursor& c, Context& ctx, const Where& where, T& out) {
  const Kind kind = KindOf(c);
  if constexpr (std::is_same_v<T, RawValue> || std::is_same_v<T, RawView>) {
    out.text = ReadRaw(c);
  } else if constexpr (std::is_same_v<T, AnyValue>) {
    if (kind == Kind::kNull) out.text.clear();
    else out.text = ReadRaw(c);
  } else if constexpr (IsVector<T>::value || IsTextMap<T>::value) {
    constexpr Kind kWanted = IsVector<T>::value ? Kind::kArray : Kind::kObject;
    if (kind == Kind::kNull) {
      out.clear();
    } else if (kind != kWanted) {
      TypeError(ctx, c, kind, where, TypeName<T>(), false);
    } else if constexpr (IsVector<T>::value) {
      out.clear();
      auto add = [&](Cursor& element) {
        typename T::value_type item{};
        DecodeValue(element, ctx, where, item);
        out.push_back(std::move(item));
      };
      ForEachElement(c, ctx, add);
    } else {
      auto put = [&](std::string_view key, Cursor& element) {
        typename T::mapped_type item{};
        DecodeValue(element, ctx, where, item);
        out[std::string(key)] = std::move(item);
      };
      ForEachMember(c, ctx, put);
    }
  } else {
    if (kind == Kind::kNull) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (kind == Kind::kString) return ReadString(c, out);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (kind == Kind::kBool) {
        out = ReadBool(c);
        return;
      }
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      if (kind == Kind::kNumber && ReadInt64(c, out)) return;
    } else if constexpr (Described<T>) {
      if (kind == Kind::kObject) return DecodeRecord(c, ctx, out);
    } else {
      static_assert(sizeof(T) == 0, "no JSON decoding for this type");
    }
    TypeError(ctx, c, kind, where, TypeName<T>(), std::is_same_v<T, std::int64_t>);
  }
}

}  // namespace detail

// A JSON text checked once, for decoding in steps: its Unicode repaired,
// found to be one valid JSON value (or its syntax error kept), and held as
// the parser reads it. A record decoded from it may keep some of its values
// as RawView, and each of them decodes from here in turn without the text
// being checked or copied again (an envelope, then the event inside it).
class Document {
 public:
  explicit Document(std::string_view text);
  ~Document();
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  // The syntax error of a text that is not one valid JSON value: nothing
  // decodes from it then, and every Decode returns this error.
  const Error& SyntaxError() const { return syntax_; }

  // Decodes the whole text into out, as DecodeJson does.
  template <class T>
  Error Decode(T& out) const {
    auto decode = [&out](detail::Cursor& c, detail::Context& ctx) { detail::DecodeValue(c, ctx, {}, out); };
    return Walk(Text(), decode);
  }

  // Decodes one of the document's values, kept by a record decoded from
  // it, into out, as DecodeJson(value.text, out) would.
  template <class T>
  Error Decode(RawView value, T& out) const {
    static_assert(!detail::HoldsViews<T>(), "its views would be of the value's own copy");
    auto decode = [&out](detail::Cursor& c, detail::Context& ctx) { detail::DecodeValue(c, ctx, {}, out); };
    return Walk(value.text, decode);
  }

 private:
  // The text as checked (repaired where it had to be).
  std::string_view Text() const { return std::string_view(buffer_).substr(1, text_size_); }
  // Walks the value, which is the whole text or one of its values.
  Error Walk(std::string_view value, detail::FunctionRef<void(detail::Cursor&, detail::Context&)> decode) const;

  // "[", the text, "]", and room for the parser's padding: in brackets even
  // a text that is a bare scalar is walked as an ordinary value. Each
  // thread keeps the buffer of its last document of usual size for the
  // next one.
  std::string buffer_;
  std::size_t text_size_ = 0;
  Error syntax_;
};

// Decodes the JSON text into out, following the rules above; returns the
// syntax error or the first type error, or no error.
template <class T>
Error DecodeJson(std::string_view text, T& out) {
  static_assert(!detail::HoldsViews<T>(), "a record holding RawView decodes through a Document that outlives it");
  return Document(text).Decode(out);
}

// Decodes the JSON text into a fresh record of type T; returns the record,
// filled as far as DecodeJson got, with the error. The one body behind every
// decoding operation of a record type.
template <class T>
std::pair<T, Error> Unmarshal(std::string_view text) {
  T record{};
  Error err = DecodeJson(text, record);
  return {std::move(record), std::move(err)};
}

}  // namespace platform::json
