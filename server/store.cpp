/*
 * Keeps accounts, API keys, devices and settings in one SQLite file, storing passwords as salted
 * PBKDF2-HMAC-SHA256 strings and API keys only as SHA-256 hex. Store::open opens or creates the
 * file, enables WAL and foreign keys, and creates any missing tables. Each method then holds mu_
 * while it prepares one Statement, binds by position and steps. Password hashing and checking
 * happen outside the lock so slow work does not hold up other queries.
 */
#include "store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <vector>

#include "core/format.h"
#include "core/strings.h"

namespace korvel::server {

namespace {

// Current guidance for PBKDF2-HMAC-SHA256 password storage.
constexpr int kPasswordIterations = 600000;
// 16 salt bytes, 32 digest bytes (64 hex characters), and 32 key bytes, so a key is "kv_" plus 64
// hex characters.
constexpr int kSaltBytes = 16;
constexpr int kDigestBytes = 32;
constexpr int kAPIKeyBytes = 32;

// Lowercase, two characters per byte: 0xAB becomes "ab".
std::string toHex(const unsigned char* data, std::size_t n) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Accepts only lowercase hex, matching toHex. An odd length or any other character gives nullopt,
// and "" gives an empty vector.
std::optional<std::vector<unsigned char>> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

// Derives kDigestBytes bytes with HMAC-SHA256 over the given salt and iteration count.
std::vector<unsigned char> pbkdf2(const std::string& password, const unsigned char* salt, int saltLen, int iterations) {
  std::vector<unsigned char> out(kDigestBytes);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, saltLen, iterations, EVP_sha256(),
                    kDigestBytes, out.data());
  return out;
}

// Seconds since the Unix epoch, used for created_at and last_seen.
std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One prepared statement; parameters bound by position, finalised on scope exit.
class Statement {
 public:
  // rc_ holds the prepare result. If it failed, later binds are skipped and step returns that
  // code, so a chain of binds followed by step reports the earliest error.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as sha256Hex results may be
  // bound.
  Statement& bind(int i, const std::string& v) {
    if (ok()) rc_ = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    // After a step rc_ is SQLITE_ROW or SQLITE_DONE, which ok() does not count as OK, so each
    // Statement is stepped once and later binds are ignored.
    if (!ok()) return rc_;
    rc_ = sqlite3_step(stmt_);
    return rc_;
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  // A NULL column gives "". The length comes from sqlite3_column_bytes, so embedded NUL bytes are
  // kept.
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  // Uses the connection's latest error message.
  Error error(std::string_view what) const { return Error(format("%s: %s", what, sqlite3_errmsg(db_))); }

 private:
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs every statement in sql, which lets kSchema create all tables in one call. The error message
// is freed after it is copied.
Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    Error e(format("database: %s", message != nullptr ? message : "unknown error"));
    sqlite3_free(message);
    return e;
  }
  return okStatus();
}

// IF NOT EXISTS leaves existing data alone on each open. Emails are unique regardless of case,
// policy columns default to 1, each (user, device) pair has one row, and public codes are unique
// across all devices.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  require_confirmation INTEGER NOT NULL DEFAULT 1,
  allow_file_transfer INTEGER NOT NULL DEFAULT 1,
  allow_chat INTEGER NOT NULL DEFAULT 1,
  allow_clipboard_text INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS api_keys (
  key_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  public_code TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  os TEXT NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY (user_id, device_id)
);
CREATE TABLE IF NOT EXISTS settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Nine decimal digits, the first not zero, from the system's random source.
std::string randomCode() {
  // Eight random bytes make a 64-bit value. v % 900000000 lies in 0..899999999, so the result lies
  // in 100000000..999999999. For a remainder of 42 the code is "100000042".
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  std::uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return std::to_string(100000000 + v % 900000000);
}

}  // namespace

// The SHA-256 of the text as 64 lowercase hex characters.
std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  return toHex(digest, n);
}

// Produces "pbkdf2-sha256$ITERATIONS$SALTHEX$DIGESTHEX". A fresh salt for each call means the same
// password gives a different string every time.
std::string hashPassword(const std::string& password, int iterations) {
  unsigned char salt[kSaltBytes];
  RAND_bytes(salt, sizeof salt);
  const auto digest = pbkdf2(password, salt, kSaltBytes, iterations);
  return format("pbkdf2-sha256$%d$%s$%s", iterations, toHex(salt, kSaltBytes), toHex(digest.data(), digest.size()));
}

// The iteration count comes from the stored string, so hashes made with another
// kPasswordIterations still verify. Counts outside 1..100000000, bad hex and wrong digest lengths
// are rejected. CRYPTO_memcmp compares in time that does not depend on where the bytes differ.
bool verifyPassword(const std::string& password, const std::string& stored) {
  const auto parts = split(stored, '$');
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  const auto iterations = parseInt(parts[1]);
  const auto salt = fromHex(parts[2]);
  const auto want = fromHex(parts[3]);
  if (!iterations || *iterations < 1 || *iterations > 100000000 || !salt || !want || want->size() != kDigestBytes) {
    return false;
  }
  const auto got = pbkdf2(password, salt->data(), static_cast<int>(salt->size()), static_cast<int>(*iterations));
  return CRYPTO_memcmp(got.data(), want->data(), kDigestBytes) == 0;
}

// FULLMUTEX serialises use of the one connection, which the account workers share. On an open
// failure the handle is still closed, with the message taken from it when there is one.
Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Error e(format("open database %s: %s", path, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return e;
  }
  // The Store owns db from here, so an early return below closes it through the destructor.
  std::unique_ptr<Store> store(new Store(db));
  // Several processes share the file (the running server and the
  // administration commands), so wait for locks instead of failing.
  sqlite3_busy_timeout(db, 5000);
  // WAL lets readers go on while a writer works. Foreign keys must be enabled on each connection
  // for ON DELETE CASCADE to act.
  for (const char* sql : {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys=ON;", kSchema}) {
    if (auto st = exec(db, sql); !st) return errorf("open database %s: %w", path, st.error());
  }
  return store;
}

Store::~Store() { sqlite3_close(db_); }

// Hashes before taking the lock. SQLITE_CONSTRAINT, most likely the case-insensitive email
// uniqueness, is reported as "user already exists".
Status Store::addUser(const std::string& email, const std::string& password) {
  const std::string hash = hashPassword(password, kPasswordIterations);
  std::lock_guard lock(mu_);
  Statement st(db_, "INSERT INTO users (email, password_hash, created_at) VALUES (?1, ?2, ?3)");
  st.bind(1, email).bind(2, hash).bind(3, nowUnix());
  const int rc = st.step();
  if (rc == SQLITE_CONSTRAINT) return Error("user already exists");
  if (rc != SQLITE_DONE) return st.error("add user");
  return okStatus();
}

// An absent address gives ErrorKind::NotFound, and other failures give the database error.
Result<std::int64_t> Store::userByEmail(const std::string& email) {
  std::lock_guard lock(mu_);
  Statement st(db_, "SELECT id FROM users WHERE email = ?1");
  st.bind(1, email);
  const int rc = st.step();
  if (rc == SQLITE_ROW) return st.integer(0);
  if (rc == SQLITE_DONE) return Error(format("unknown user %q", email), ErrorKind::NotFound);
  return st.error("find user");
}

// An unknown address and a wrong password give the same text and kind. The hash is checked after
// the lock scope ends.
Result<std::int64_t> Store::verifyLogin(const std::string& email, const std::string& password) {
  std::int64_t id = 0;
  std::string stored;
  {
    std::lock_guard lock(mu_);
    Statement st(db_, "SELECT id, password_hash FROM users WHERE email = ?1");
    st.bind(1, email);
    const int rc = st.step();
    if (rc == SQLITE_ROW) {
      id = st.integer(0);
      stored = st.text(1);
    } else if (rc != SQLITE_DONE) {
      return st.error("find user");
    }
  }
  // password_hash is NOT NULL and hashPassword never returns "", so an empty stored string means
  // no row was found.
  if (stored.empty()) {
    // Spend the same time for an unknown address as for a wrong password.
    static const std::string decoy = hashPassword("decoy", kPasswordIterations);
    (void)verifyPassword(password, decoy);
    return Error("invalid credentials", ErrorKind::NotFound);
  }
  if (!verifyPassword(password, stored)) return Error("invalid credentials", ErrorKind::NotFound);
  return id;
}

// Only the hash is stored, so the plain key is seen only in this return value. A clash on the
// key_hash primary key fails the insert as "store key".
Result<std::string> Store::issueAPIKey(std::int64_t userID) {
  unsigned char raw[kAPIKeyBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("no random bytes for a new key");
  const std::string key = "kv_" + toHex(raw, sizeof raw);
  std::lock_guard lock(mu_);
  Statement st(db_, "INSERT INTO api_keys (key_hash, user_id, created_at) VALUES (?1, ?2, ?3)");
  st.bind(1, sha256Hex(key)).bind(2, userID).bind(3, nowUnix());
  if (st.step() != SQLITE_DONE) return st.error("store key");
  return key;
}

// Hashes the presented key exactly as issueAPIKey stored it, then looks the hash up.
Result<std::int64_t> Store::userByAPIKey(const std::string& key) {
  if (key.empty()) return Error("no key", ErrorKind::NotFound);
  std::lock_guard lock(mu_);
  Statement st(db_, "SELECT user_id FROM api_keys WHERE key_hash = ?1");
  st.bind(1, sha256Hex(key));
  const int rc = st.step();
  if (rc == SQLITE_ROW) return st.integer(0);
  if (rc == SQLITE_DONE) return Error("unknown key", ErrorKind::NotFound);
  return st.error("find key");
}

// The lock covers both the update and the insert. A known device keeps its public code and only
// has its name, OS and last_seen refreshed.
Result<std::string> Store::registerDevice(std::int64_t userID, const std::string& deviceID, const std::string& name,
                                          const std::string& os) {
  std::lock_guard lock(mu_);
  {
    Statement st(db_, "UPDATE devices SET name = ?3, os = ?4, last_seen = ?5 WHERE user_id = ?1 AND device_id = ?2 "
                      "RETURNING public_code");
    st.bind(1, userID).bind(2, deviceID).bind(3, name).bind(4, os).bind(5, nowUnix());
    const int rc = st.step();
    if (rc == SQLITE_ROW) return st.text(0);
    if (rc != SQLITE_DONE) return st.error("update device");
  }
  // A constraint failure means the drawn code is taken, so up to 20 codes are drawn. Any other
  // failure ends the attempt with the database error.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string code = randomCode();
    Statement st(db_, "INSERT INTO devices (user_id, device_id, public_code, name, os, last_seen) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    st.bind(1, userID).bind(2, deviceID).bind(3, code).bind(4, name).bind(5, os).bind(6, nowUnix());
    const int rc = st.step();
    if (rc == SQLITE_DONE) return code;
    if (rc != SQLITE_CONSTRAINT) return st.error("add device");
    // The code was taken by another device: draw again.
  }
  return Error("add device: no free public code");
}

// Distinguishes "no such code" (an empty optional) from a database error.
Result<std::optional<Device>> Store::deviceByCode(const std::string& code) {
  std::lock_guard lock(mu_);
  Statement st(db_, "SELECT user_id, device_id FROM devices WHERE public_code = ?1");
  st.bind(1, code);
  const int rc = st.step();
  if (rc == SQLITE_ROW) return std::optional<Device>(Device{st.integer(0), st.text(1), code});
  if (rc == SQLITE_DONE) return std::optional<Device>();
  return st.error("find device");
}

// Any non-zero column reads as true.
Result<Policy> Store::policy(std::int64_t userID) {
  std::lock_guard lock(mu_);
  Statement st(db_, "SELECT require_confirmation, allow_file_transfer, allow_chat, allow_clipboard_text "
                    "FROM users WHERE id = ?1");
  st.bind(1, userID);
  const int rc = st.step();
  if (rc == SQLITE_ROW) {
    return Policy{st.integer(0) != 0, st.integer(1) != 0, st.integer(2) != 0, st.integer(3) != 0};
  }
  if (rc == SQLITE_DONE) return Error("unknown user", ErrorKind::NotFound);
  return st.error("read policy");
}

// Parameters left unbound are NULL, so COALESCE keeps those columns. An unknown userID matches no
// row and still returns OK.
Status Store::setPolicy(std::int64_t userID, const PolicyChange& change) {
  std::lock_guard lock(mu_);
  // A NULL parameter keeps the stored value.
  Statement st(db_, "UPDATE users SET require_confirmation = COALESCE(?2, require_confirmation), "
                    "allow_file_transfer = COALESCE(?3, allow_file_transfer), allow_chat = COALESCE(?4, allow_chat), "
                    "allow_clipboard_text = COALESCE(?5, allow_clipboard_text) WHERE id = ?1");
  st.bind(1, userID);
  // Positions 2 to 5 follow the order of the SQL. The index advances even for a flag left unbound.
  int index = 2;
  for (const auto& flag : {change.requireConfirmation, change.allowFileTransfer, change.allowChat,
                           change.allowClipboardText}) {
    if (flag) st.bind(index, static_cast<std::int64_t>(*flag ? 1 : 0));
    ++index;
  }
  if (st.step() != SQLITE_DONE) return st.error("set policy");
  return okStatus();
}

// Inserts the setting or replaces the value of an existing one.
Status Store::setSetting(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  Statement st(db_, "INSERT INTO settings (name, value) VALUES (?1, ?2) "
                    "ON CONFLICT(name) DO UPDATE SET value = excluded.value");
  st.bind(1, name).bind(2, value);
  if (st.step() != SQLITE_DONE) return st.error("save setting");
  return okStatus();
}

// A missing setting returns "" rather than an error, so an absent setting and an empty one look
// the same to callers.
Result<std::string> Store::setting(const std::string& name) {
  std::lock_guard lock(mu_);
  Statement st(db_, "SELECT value FROM settings WHERE name = ?1");
  st.bind(1, name);
  const int rc = st.step();
  if (rc == SQLITE_ROW) return st.text(0);
  if (rc == SQLITE_DONE) return std::string();
  return st.error("read setting");
}

}  // namespace korvel::server
