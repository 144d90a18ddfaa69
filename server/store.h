// The server's database: accounts with their password hashes and policy,
// API keys (stored as SHA-256 digests only) and registered devices with their
// public codes. One SQLite file; every statement is parameterised. Safe to use
// from several threads; the slow password hashing runs outside the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

struct sqlite3;

namespace korvel::server {

struct Policy {
  bool requireConfirmation = true;
  bool allowFileTransfer = true;
  bool allowChat = true;
  bool allowClipboardText = true;
};

struct PolicyChange {
  std::optional<bool> requireConfirmation;
  std::optional<bool> allowFileTransfer;
  std::optional<bool> allowChat;
  std::optional<bool> allowClipboardText;
};

struct Device {
  std::int64_t userID = 0;
  std::string deviceID;
  std::string publicCode;
};

class Store {
 public:
  // Opens or creates the database and its tables.
  static Result<std::unique_ptr<Store>> open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Fails with "user already exists" for a known e-mail (case-insensitive).
  Status addUser(const std::string& email, const std::string& password);
  // The user's id, or an error of kind NotFound for an unknown e-mail or a
  // wrong password (the same text for both).
  Result<std::int64_t> verifyLogin(const std::string& email, const std::string& password);
  Result<std::int64_t> userByEmail(const std::string& email);
  // A fresh random key for the user; only its digest is kept.
  Result<std::string> issueAPIKey(std::int64_t userID);
  // The owner of a key, or NotFound.
  Result<std::int64_t> userByAPIKey(const std::string& key);
  // The device's public code, drawn once and kept for the same account and
  // device identifier; unique across all devices.
  Result<std::string> registerDevice(std::int64_t userID, const std::string& deviceID, const std::string& name,
                                     const std::string& os);
  // The device registered under a public code, if any.
  Result<std::optional<Device>> deviceByCode(const std::string& code);
  Result<Policy> policy(std::int64_t userID);
  Status setPolicy(std::int64_t userID, const PolicyChange& change);
  // Service-wide settings kept with the data (the public address).
  Status setSetting(const std::string& name, const std::string& value);
  Result<std::string> setting(const std::string& name);  // empty when unset

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  std::mutex mu_;
  sqlite3* db_;
};

// "pbkdf2-sha256$<iterations>$<salt hex>$<digest hex>".
std::string hashPassword(const std::string& password, int iterations);
bool verifyPassword(const std::string& password, const std::string& stored);
// Lower-case hex SHA-256 of `text`.
std::string sha256Hex(const std::string& text);

}  // namespace korvel::server
