// The session keys a key-file selection derives from the card's random,
// computed with the DES reference so that no value is checked against the
// card library's own ciphers.
#pragma once

#include "des_reference.h"

namespace card_test {

using Block = des_reference::Block;

struct SessionKeys {
    Block derived1;
    Block derived2;
};

// E(a, D(b, E(a, r))) and E(b, D(a, E(b, r))) of the card random r.
inline SessionKeys derive_session_keys(const Block& key_a, const Block& key_b, const Block& card_random) {
    return {des_reference::tdes_encrypt(card_random, key_a, key_b),
            des_reference::tdes_encrypt(card_random, key_b, key_a)};
}

}  // namespace card_test
