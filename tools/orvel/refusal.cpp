/*
 * Prints the refusal sentence with an "orvel: " prefix on standard error and, with json, an object
 * holding "error" and "exit" on standard output, then returns the status.
 */
#include "refusal.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace orvel::tool {

int refuse(const std::string& sentence, int status, bool json) {
    std::cerr << "orvel: " << sentence << '\n';
    if (json) std::cout << nlohmann::ordered_json{{"error", sentence}, {"exit", status}}.dump() << '\n';
    return status;
}

}  // namespace orvel::tool
