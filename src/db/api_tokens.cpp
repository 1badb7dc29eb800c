/*
 * Keeps the bearer tokens in their table, working on the caller's connection. Reads of whole
 * records share one column list and one row reader, so those two must change together. A presented
 * token is checked with find_active, and its use is recorded by stamp_use as a separate step,
 * because the check writes nothing. Revoking keeps the row but takes it out of the active lookups,
 * while regeneration empties the table before it stores the new token.
 */
#include "db/api_tokens.h"

#include <openssl/crypto.h>

#include "db/connection.h"
#include "record.h"
#include "timefmt.h"

namespace parlowen::db::api_tokens {

namespace {

constexpr const char* kColumns =
    "SELECT id, token, client_name, client_description, is_active, created_at, last_used_at, expires_at\n"
    "         FROM api_tokens";

std::string select(std::string_view rest) { return std::string(kColumns) + " " + std::string(rest); }

// Reads by position, so the indexes follow the order in kColumns; 3, 6 and 7 are read as optionals
// because a NULL there is normal.
ApiToken read_token(Row& r) {
  return ApiToken{r.int64(0),   r.text(1), r.text(2),     r.opt_text(3),
                  r.boolean(4), r.text(5), r.opt_text(6), r.opt_text(7)};
}

}  // namespace

Result<ApiToken> create(Connection& conn, std::string_view token, std::string_view client_name,
                        const std::optional<std::string>& client_description) {
  // The table's defaults fill is_active with 1 and created_at with the current time. The token
  // column is UNIQUE, so text that is already stored, even in a revoked row, makes the insert
  // fail.
  PW_TRY(inserted, conn.execute("INSERT INTO api_tokens (token, client_name, client_description) VALUES (?1, ?2, ?3)",
                                token, client_name, client_description));
  return ApiToken{conn.last_insert_rowid(),
                  std::string(token),
                  std::string(client_name),
                  client_description,
                  true,
                  timefmt::local_rfc3339_now(),
                  std::nullopt,
                  std::nullopt};
}

Result<std::optional<ApiToken>> get_active(Connection& conn) {
  PW_TRY(st, conn.query(select("WHERE is_active = 1 ORDER BY id LIMIT 1")));
  return st->first(read_token);
}

Result<std::vector<ApiToken>> get_all(Connection& conn) {
  PW_TRY(st, conn.query(select("ORDER BY created_at DESC")));
  return st->collect(read_token);
}

Result<std::optional<ApiToken>> find_active(Connection& conn, std::string_view token) {
  // Every active token is compared in constant time, so the answer's timing does not tell
  // how much of a guess was right (an index lookup would).
  std::optional<std::int64_t> match;
  {
    PW_TRY(st, conn.query("SELECT id, token FROM api_tokens WHERE is_active = 1 ORDER BY id"));
    PW_TRY(active, st->collect([](Row& r) { return std::pair(r.int64(0), r.text(1)); }));
    for (const auto& [id, text] : *active) {
      // The length test must come first: CRYPTO_memcmp reads token.size() bytes from both sides
      // and would run past a shorter stored text.
      if (!match && text.size() == token.size() && CRYPTO_memcmp(text.data(), token.data(), token.size()) == 0)
        match = id;
    }
  }
  if (!match) return std::optional<ApiToken>();
  std::optional<ApiToken> found;
  {
    // The scan kept just the id, so the whole record is read here. If the row was deleted in
    // between, the result is none.
    PW_TRY(st, conn.query(select("WHERE id = ?1"), *match));
    PW_TRY(row, st->first(read_token));
    found = std::move(*row);
  }
  return found;
}

Result<void> stamp_use(Connection& conn, std::int64_t id) {
  // Must live until the UPDATE has run; its destructor gives the connection back its usual wait of
  // kBusyTimeoutMs.
  const connection::WithoutBusyWait bookkeeping(conn);
  PW_TRY(stamped, conn.execute("UPDATE api_tokens SET last_used_at = CURRENT_TIMESTAMP WHERE id = ?1", id));
  return {};
}

Result<void> revoke(Connection& conn, std::int64_t id) {
  PW_TRY(changed, conn.execute("UPDATE api_tokens SET is_active = 0 WHERE id = ?1", id));
  return {};
}

Result<void> remove(Connection& conn, std::int64_t id) {
  PW_TRY(changed, conn.execute("DELETE FROM api_tokens WHERE id = ?1", id));
  return {};
}

nlohmann::ordered_json to_json(const ApiToken& t) {
  using record::field;
  return record::write(t, field("id", &ApiToken::id), field("token", &ApiToken::token),
                       field("client_name", &ApiToken::client_name),
                       field("client_description", &ApiToken::client_description),
                       field("is_active", &ApiToken::is_active), field("created_at", &ApiToken::created_at),
                       field("last_used_at", &ApiToken::last_used_at), field("expires_at", &ApiToken::expires_at));
}

Result<ApiToken> regenerate(Connection& conn, std::string_view token) {
  // One transaction, so a failed insert leaves the old tokens working.
  auto tx = Transaction::begin(conn);
  if (!tx) return error::fail(tx.error());
  // Deleting first also lets the caller pass text that is already stored, which the UNIQUE column
  // would otherwise refuse. The id column is AUTOINCREMENT, so an id kept from a deleted token
  // does not come to mean the new one.
  if (auto r = conn.execute("DELETE FROM api_tokens"); !r) return error::fail(r.error());
  auto created = create(conn, token, "Parlowen", std::nullopt);
  if (!created) return created;
  if (auto r = tx->commit(); !r) return error::fail(r.error());
  return created;
}

}  // namespace parlowen::db::api_tokens
