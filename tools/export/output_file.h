#pragma once
// Writing an export: the whole file is written beside its final name and then
// moved into place, so a failed export leaves nothing, and an existing file is
// replaced only when asked to.
#include <cstdint>
#include <string>
#include <vector>

namespace qkexport {

// Throws export_error when the file exists and replacing is not allowed.
void check_output(const std::string& path, bool force);

// Writes bytes as the file path; throws export_error on any failure, and when
// the file exists (even if it appeared while the export ran) without force.
void write_output(const std::string& path, const std::vector<uint8_t>& bytes, bool force);

}  // namespace qkexport
