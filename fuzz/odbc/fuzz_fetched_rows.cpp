// Feeds the layer's fetched-row path (Query::Fetch and FetchAbsolute, and what
// they do to the bound record fields after the driver wrote them) with rows
// and length indicators a driver could return: values shorter than, as long as
// and longer than their field, NULLs, SQL_NO_TOTAL, indicators that disagree
// with the bytes written, and every fetch result. A scripted driver manager
// answers from the input; after each fetch the checks are:
// - a fetched text field is NUL-terminated within its width, and holds "" for
//   a NULL; a NULL number reads 0;
// - nothing is written outside the bound fields (guard bytes stay as they were).
// Input: byte 0 the column count (1-8), then per column one byte (bit 7: a
// number, else the text width 1-127); then per fetch one byte (bits 0-1: the
// driver's result, bit 2: an absolute fetch of the row in the next byte) and
// per column a kind byte (0 value, 1 NULL, 2 SQL_NO_TOTAL, 3 a longer
// indicator than written, 4 a negative indicator), a length byte and that many
// value bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ks/module.h"
#include "ksodbc/api.h"
#include "ksodbc/connection.h"
#include "ksodbc/statement.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

using namespace ks::odbc;

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fetched-row check failed: %s\n", what);
    std::abort();
  }
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ >= end_; }
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  std::string Bytes(size_t n) {
    n = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// A driver manager whose fetches write what the input says.
class ScriptedDriver final : public OdbcApi {
 public:
  explicit ScriptedDriver(Input& in) : in_(in) {}

  SQLRETURN AllocHandle(SQLSMALLINT, SQLHANDLE, SQLHANDLE* output) override {
    *output = reinterpret_cast<SQLHANDLE>(++next_);
    return SQL_SUCCESS;
  }
  SQLRETURN FreeHandle(SQLSMALLINT, SQLHANDLE) override { return SQL_SUCCESS; }
  SQLRETURN SetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) override { return SQL_SUCCESS; }
  SQLRETURN SetConnectAttr(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) override {
    return SQL_SUCCESS;
  }
  SQLRETURN DriverConnect(SQLHDBC, const char*, char*, SQLSMALLINT, SQLSMALLINT*) override {
    return SQL_SUCCESS;
  }
  SQLRETURN Disconnect(SQLHDBC) override { return SQL_SUCCESS; }
  SQLRETURN SetStmtAttr(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) override {
    return SQL_SUCCESS;
  }
  SQLRETURN BindParameter(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN,
                          SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) override {
    return SQL_SUCCESS;
  }
  SQLRETURN ExecDirect(SQLHSTMT, const char*) override { return SQL_SUCCESS; }
  SQLRETURN BindCol(SQLHSTMT, SQLUSMALLINT column, SQLSMALLINT type, SQLPOINTER target,
                    SQLLEN length, SQLLEN* indicator) override {
    columns_[column] = Binding{type, static_cast<char*>(target), length, indicator};
    return SQL_SUCCESS;
  }
  SQLRETURN Fetch(SQLHSTMT) override { return Row(); }
  SQLRETURN FetchScroll(SQLHSTMT, SQLSMALLINT, SQLLEN) override { return Row(); }
  SQLRETURN CloseCursor(SQLHSTMT) override { return SQL_SUCCESS; }
  SQLRETURN FreeStmt(SQLHSTMT, SQLUSMALLINT option) override {
    if (option == SQL_UNBIND) columns_.clear();
    return SQL_SUCCESS;
  }
  SQLRETURN EndTran(SQLSMALLINT, SQLHANDLE, SQLSMALLINT) override { return SQL_SUCCESS; }
  SQLRETURN RowCount(SQLHSTMT, SQLLEN* count) override {
    *count = -1;
    return SQL_SUCCESS;
  }
  SQLRETURN GetDiagRec(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, char*, SQLINTEGER*, char*, SQLSMALLINT,
                       SQLSMALLINT*) override {
    return SQL_NO_DATA;
  }

  // What the last row said of each column: true when it was NULL.
  std::map<SQLUSMALLINT, bool> nulls;

 private:
  struct Binding {
    SQLSMALLINT type;
    char* target;
    SQLLEN length;
    SQLLEN* indicator;
  };

  SQLRETURN Row() {
    static constexpr SQLRETURN kResults[] = {SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_NO_DATA,
                                             SQL_ERROR};
    const SQLRETURN result = kResults[in_.Byte() & 3];
    nulls.clear();
    for (auto& [number, b] : columns_) {
      const uint8_t kind = in_.Byte() % 5;
      const std::string value = in_.Bytes(in_.Byte());
      nulls[number] = kind == 1;
      if (kind == 1) {
        if (b.indicator) *b.indicator = SQL_NULL_DATA;
        continue;
      }
      if (b.type == SQL_C_SLONG) {
        int32_t v = 0;
        std::memcpy(&v, value.data(), std::min(value.size(), sizeof v));
        std::memcpy(b.target, &v, sizeof v);
        if (b.indicator) *b.indicator = sizeof v;
        continue;
      }
      // As the MariaDB driver writes character data: a value of the buffer's
      // length or longer fills it without a NUL.
      const size_t cap = static_cast<size_t>(b.length);
      const size_t n = std::min(value.size(), cap);
      std::memcpy(b.target, value.data(), n);
      if (n < cap) b.target[n] = '\0';
      if (!b.indicator) continue;
      switch (kind) {
        case 2:
          *b.indicator = SQL_NO_TOTAL;
          break;
        case 3:
          *b.indicator = static_cast<SQLLEN>(value.size() + cap + 1);
          break;
        case 4:
          *b.indicator = -5;
          break;
        default:
          *b.indicator = static_cast<SQLLEN>(value.size());
          break;
      }
    }
    return result;
  }

  Input& in_;
  uintptr_t next_ = 0x1000;
  std::map<SQLUSMALLINT, Binding> columns_;
};

constexpr size_t kGuard = 8;
constexpr uint8_t kGuardByte = 0xA5;

struct Field {
  bool number;
  size_t width;
  std::vector<char> bytes;  // width + guard
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  ScriptedDriver driver(in);
  OdbcApi* previous = SetApi(&driver);
  {
    const size_t count = in.Byte() % 8 + 1;
    std::vector<Field> fields(count);
    for (Field& f : fields) {
      const uint8_t spec = in.Byte();
      f.number = (spec & 0x80) != 0;
      f.width = f.number ? sizeof(int32_t) : (spec & 0x7F) % 127 + 1;
      f.bytes.assign(f.width + kGuard, static_cast<char>(kGuardByte));
    }
    ScopedConnection connection;
    Require(connection.ok(), "the scripted connection opens");
    Query q;
    Require(q.Allocate(connection.get()), "the statement is allocated");
    Require(q.Execute("SELECT ID FROM T;"), "the statement runs");
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].number)
        q.BindInt(static_cast<int>(i + 1), reinterpret_cast<int32_t*>(fields[i].bytes.data()));
      else
        q.BindText(static_cast<int>(i + 1), fields[i].bytes.data(), fields[i].width);
    }
    for (int fetches = 0; fetches < 64 && !in.empty(); ++fetches) {
      const uint8_t how = in.Byte();
      const int got = (how & 4) ? q.FetchAbsolute(in.Byte()) : q.Fetch();
      for (size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        for (size_t g = f.width; g < f.bytes.size(); ++g)
          Require(static_cast<uint8_t>(f.bytes[g]) == kGuardByte, "nothing written past a field");
        if (got != 1) continue;
        const bool null = driver.nulls[static_cast<SQLUSMALLINT>(i + 1)];
        if (f.number) {
          int32_t v;
          std::memcpy(&v, f.bytes.data(), sizeof v);
          if (null) Require(v == 0, "a NULL number reads 0");
        } else {
          Require(strnlen(f.bytes.data(), f.width) < f.width,
                  "a fetched text ends within its field");
          if (null) Require(f.bytes[0] == '\0', "a NULL text reads empty");
        }
      }
    }
  }
  SetApi(previous);
  return 0;
}
