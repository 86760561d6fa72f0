// Setting words of the loader and their values, and the small text splitters of its settings.
//
// Words are compared without regard to case. A word that names nothing throws
// std::runtime_error with the setting's text, a blank and the word in double quotes
// ("Invalid update mode \"foo\""); a number that names nothing the same with the number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace loader {

// Working modes.
inline constexpr std::int32_t mode_repository = 0;
inline constexpr std::int32_t mode_mirror = 1;

bool to_bool(const std::string& text);  // "yes", "no"
const char* bool_text(bool value);
std::int32_t to_mode(const std::string& text);  // "repo", "repository", "mirror"
const char* mode_text(std::int32_t mode);       // "repository", "mirror"
// "http" 0, "https" 1, "ftp" 2, "ftps" 3, "sftp" 4, "scp" 5, "file" 6, "smb" 7, "smbs" 8.
std::int32_t to_proto(const std::string& text);
const char* proto_text(std::int32_t proto);
std::int32_t to_cert_mode(const std::string& text);  // "any" 0, "valid" 1, "kestrel" 2, "custom" 3
const char* cert_mode_text(std::int32_t mode);
std::int32_t to_ssh_mode(const std::string& text);  // "pwd" 0, "pubkey" 1
const char* ssh_mode_text(std::int32_t mode);
std::int32_t to_job_period(const std::string& text);  // "every_n_min" 0, "hourly" 1, "daily" 2, "weekly" 3
std::int32_t to_weekday(const std::string& text);     // "mon" 0 ... "sun" 6

// std::stoi's rules: leading white space and a sign, digits of the base up to the first other
// character, whose position is stored in `pos` when given. Throws std::invalid_argument
// "invalid stoi argument" without a digit and std::out_of_range "stoi argument out of range"
// outside the 32-bit range.
std::int32_t to_int(const std::string& text, std::size_t* pos = nullptr, int base = 10);

bool equal_ic(const std::string& a, const std::string& b);

// "host:port" -> (port, host), as network::parse_host_port reads it; without a port
// (port_default, host); "" -> (port_default, ""). An IPv6 literal is written in brackets, which
// the host keeps: "[::1]:3128" -> (3128, "[::1]"), "[::1]" -> (port_default, "[::1]"). A text
// that parse_host_port refuses throws std::invalid_argument with its reason.
std::pair<std::int32_t, std::string> split_host_port(const std::string& text, std::int32_t port_default);
// Why an update server's text ([scheme "://"] host [":" port] [path], as the transfer client
// takes it apart) cannot be used; empty when it can.
std::string server_error(const std::string& text);
// "user:password" -> (user, password), split at the first ':'; without ':' the password is empty.
std::pair<std::string, std::string> split_user_password(const std::string& text);

}  // namespace loader
