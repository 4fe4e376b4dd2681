#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/output_log.h"

namespace quorvel {

// How a result is written into the log; the identity when nothing is hidden.
using ShownAs = std::string (*)(std::string_view result);

// The section that ends every report: an empty line, `heading`, the results in
// ascending code-point order (each as `shown` gives it, one line and one append each),
// an empty line and the total line "总计 N 项". Each result is also noted as itself. The order is
// that of the results themselves, not of what is shown.
void write_result_section(OutputLog& log, std::string_view heading,
                          std::vector<std::string_view> results, ShownAs shown = nullptr);

}  // namespace quorvel
