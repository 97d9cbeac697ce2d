// Forced write failures: the card library's line fails chosen writes, so a
// test can fail one send and still watch the next ones (a power-down, a
// follow-up) reach the line. While faults are set, the card library's line
// is one that forwards to the serial library and fails the writes due; the
// program must link the card library's objects (orvel_card), where that line
// can be put in place.
#pragma once

namespace card_test {

// The next `count` writes after the next `after` ones fail without touching
// the line.
void fail_writes(int count, int after = 0);
// Gives the card library the serial library's line back.
void clear_write_faults();

}  // namespace card_test
