#include "proxy/store_factory.hpp"

#include "proxy/pg_store.hpp"
#include "proxy/sqlite_store.hpp"

namespace pebblet::proxy {

bool is_postgres_url(std::string_view database) {
  // The prefix match is case sensitive, so any other spelling is opened as a file path.
  return database.starts_with("postgres://") || database.starts_with("postgresql://");
}

Expected<std::unique_ptr<ProxyStore>, ProxyError> open_store(const std::string& database) {
  if (is_postgres_url(database)) {
    auto store = PgProxyStore::open(database);
    if (!store) return Unexpected{std::move(store.error())};
    return std::unique_ptr<ProxyStore>(std::move(*store));
  }
  auto store = SqliteProxyStore::open(database);
  if (!store) return Unexpected{std::move(store.error())};
  return std::unique_ptr<ProxyStore>(std::move(*store));
}

std::string describe_database(std::string_view database) {
  return is_postgres_url(database) ? redact_postgres_url(database) : std::string(database);
}

}  // namespace pebblet::proxy
