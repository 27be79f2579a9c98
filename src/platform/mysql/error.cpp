// The MySQL error kinds' category.
#include "platform/mysql/error.hpp"

#include <string>

namespace platform::mysql {
namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mysql"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kNoRows: return "no rows in result set";
      case Errc::kColumn: return "column cannot be read";
      case Errc::kFailed: return "query failed";
    }
    return "unknown mysql error";
  }
};

}  // namespace

const boost::system::error_category& ErrorCategory() {
  static const Category kCategory;
  return kCategory;
}

}  // namespace platform::mysql
