#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "proxy/store.hpp"

namespace pebblet::proxy {

// Whether the database setting names a PostgreSQL server ("postgres://" or "postgresql://")
// rather than a SQLite file.
bool is_postgres_url(std::string_view database);

// Opens the store the setting names: a PostgreSQL URL, or else the path of a SQLite file.
Expected<std::unique_ptr<ProxyStore>, ProxyError> open_store(const std::string& database);

// The setting as it may be shown in a log: a URL's password replaced by "***".
std::string describe_database(std::string_view database);

}  // namespace pebblet::proxy
