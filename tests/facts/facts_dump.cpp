// Prints the C++ side of the facts the Python package keeps a copy of, for
// the test that holds the two equal (test_python_tables.py):
//   facts_dump tables           baud rates, port numbers, information
//                               lengths and result meanings, as JSON
//   facts_dump devices N...     the device each port number names here, as
//                               a JSON list (null for none)
//   facts_dump diagnose PATH    the tool's sentence for why PATH does not
//                               open as a serial line
//   facts_dump open-failure N   the tool's sentence for COMn that did not
//                               open (COM_Open returned 0)
#include <orvel_common/baud_rates.h>
#include <orvel_common/card_info_lengths.h>
#include <orvel_common/device_names.h>
#include <trace/result_meanings.h>

#include <charconv>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#ifdef ORVEL_FACTS_DIAGNOSIS
#include "device_diagnosis.h"
#include "port_line.h"
#endif

namespace {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    constexpr std::string_view kHex = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[(c >> 4) & 0xF];
                    out += kHex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

void print_tables() {
    namespace common = orvel::common;
    std::cout << "{\n  \"baud_rates\": [";
    for (std::size_t i = 0; i < common::kBaudRates.size(); ++i) {
        std::cout << (i ? ", " : "") << common::kBaudRates[i];
    }
    std::cout << "],\n  \"fallback_baud\": " << common::kFallbackBaud << ",\n  \"port_numbers\": [" << common::kMinPort
              << ", " << common::kMaxPort << "],\n  \"port_variable_prefix\": " << quoted(common::kPortVariablePrefix)
              << ",\n  \"windows_device\": " << quoted(common::windows_device(3)) << ",\n  \"info_lengths\": {";
    for (std::size_t i = 0; i < common::kInfoLengths.size(); ++i) {
        std::cout << (i ? ", " : "") << quoted(std::to_string(common::kInfoLengths[i].p2)) << ": "
                  << int{common::kInfoLengths[i].length};
    }
    std::cout << "},\n  \"meanings\": {";
    std::map<std::string_view, std::vector<trace::ResultMeaning>> by_function;
    for (const auto& row : trace::result_meaning_table()) by_function[row.function].push_back(row);
    bool first_function = true;
    for (const auto& [function, rows] : by_function) {
        std::cout << (first_function ? "\n    " : ",\n    ") << quoted(function) << ": {";
        first_function = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::cout << (i ? ", " : "") << quoted(std::to_string(rows[i].code)) << ": " << quoted(rows[i].text);
        }
        std::cout << "}";
    }
    std::cout << "\n  }\n}\n";
}

int print_devices(int count, char** numbers) {
    std::cout << "[";
    for (int i = 0; i < count; ++i) {
        const std::string_view text = numbers[i];
        int port = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), port).ec != std::errc{}) return 2;
        const auto device = orvel::common::posix_device(port);
        std::cout << (i ? ", " : "") << (device ? quoted(*device) : "null");
    }
    std::cout << "]\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "tables" && argc == 2) {
        print_tables();
        return 0;
    }
    if (mode == "devices") return print_devices(argc - 2, argv + 2);
#ifdef ORVEL_FACTS_DIAGNOSIS
    if (mode == "diagnose" && argc == 3) {
        const std::string path = argv[2];
        std::cout << orvel::tool::describe(orvel::tool::diagnose_device(path), path) << "\n";
        return 0;
    }
    if (mode == "open-failure" && argc == 3) {
        orvel::tool::LineSettings settings;
        const std::string_view text = argv[2];
        if (std::from_chars(text.data(), text.data() + text.size(), settings.port).ec != std::errc{}) return 2;
        std::cout << orvel::tool::port_open_failure_sentence(settings, orvel::tool::OpenFailure::not_opened) << "\n";
        return 0;
    }
#endif
    std::cerr << "usage: facts_dump tables | devices N... | diagnose PATH | open-failure N\n";
    return 2;
}
