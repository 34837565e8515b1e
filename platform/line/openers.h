// The openers behind open_line, one per row of its table. Each takes the whole setting (for
// messages) and its argument (the part after "scheme:", or the path); on failure nullptr and
// `error` set.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/line/line.h"

namespace line {

std::unique_ptr<Line> open_device_line(std::string_view setting, std::string_view path,
                                       std::string* error);
std::unique_ptr<Line> open_tcp_line(std::string_view setting, std::string_view address,
                                    std::string* error);
std::unique_ptr<Line> open_cable_line(std::string_view setting, std::string_view argument,
                                      std::string* error);
std::unique_ptr<Line> open_rfc2217_line(std::string_view setting, std::string_view address,
                                        std::string* error);

}  // namespace line
