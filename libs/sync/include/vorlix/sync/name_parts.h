// Pieces of the unique names the engine gives to items it sets aside
// (conflict copies, quarantined items, staging copies). Thread-safe.
// Unlike names.h (rules for names the user or the service gave), nothing here
// judges a name: these only build new ones.
// Errors: none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlix::sync {

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a UTF-8
// character boundary.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes);

// 32 lower-case hexadecimal digits of a new random version-4 UUID.
std::string new_uuid_hex();

// "<stem> (déplacement <8 hex>)<.ext>" of `name`: a name no other item holds
// in practice, for an item stepping aside until it can take its own.
std::string temporary_name(std::string_view name);

}  // namespace vorlix::sync
