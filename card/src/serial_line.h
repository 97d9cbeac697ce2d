// The line under the reader link: the three serial calls the card library
// makes. They go to the serial library's COM_RxBuffer_Clear, COM_Write and
// COM_Read unless a test build has put another line in its place, to fail
// chosen transfers or to serve scripted bytes. Nothing here is exported: a
// program reaches it only by linking the card library's objects.
#pragma once

#include <span>

namespace orvel {

class SerialLine {
public:
    virtual ~SerialLine() = default;
    // Drops whatever the port has received and not yet read.
    virtual void clear_received(int port) = 0;
    // Sends all of bytes; false when the port did not take them.
    virtual bool write(int port, std::span<const unsigned char> bytes) = 0;
    // Fills all of bytes; false on a time-out or a fault.
    virtual bool read(int port, std::span<unsigned char> bytes) = 0;
};

// The line in use now.
SerialLine& serial_line();

// The serial library's own line, whatever is in place: a test's line can
// forward to it.
SerialLine& tarvex_serial_line();

// For test builds: puts `line` under the card library, for every thread,
// until the next call; nullptr gives the serial library back. The caller
// keeps `line` alive while it is in place.
void install_serial_line(SerialLine* line);

}  // namespace orvel
