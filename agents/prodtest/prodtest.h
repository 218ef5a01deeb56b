// What the production and factory agents share: the start-up and stay
// window, results to the test computer, the identity commands (arguments
// checked against their formats, programs run with argument lists), the
// tester name and date, and the test log record.
#pragma once

#include "testutils.h"
#include "tp_run.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace prodtest {

constexpr char TestComputer[] = "192.168.1.2";
constexpr int PORTNO = 32000;  // the test computer's result port
constexpr int StaySeconds = 60;

// The agent's sender id, set by run().
extern const char *senderId;

// The agent's whole life: banner, agent frame on port 32000, the start-up
// code with "Booted", the 60-second stay window (then the kill message to
// the own server unless stay() was called), the threads joined. 0, or -1
// when the frame could not start.
int run(const char *program, const char *sender, const char *startupCode, tp_handler check_commands);
// The stay command: the agent keeps running until a kill message arrives.
void stay();

// One result to the test computer.
void result(const char *code, const char *text);

// Identity commands: the argument is checked (MAC xx:xx:xx:xx:xx:xx, model
// up to 11 letters, digits and dashes, serial number, "MPN SERIAL", work
// order W-nnnnnn) and the factory program run with it; a refused argument
// runs nothing. The command line is printed first. True when it ran (false
// when it could not be started or did not end by itself).
bool setMac(const char *argument);
bool setModel(const char *argument);
bool setSerial(const char *argument);
bool writeIdentity(const char *argument);
bool writeWorkOrder(const char *argument);

// Commands 47 and 400.
void setTesterName(const char *argument);
void setDate(const char *argument);

struct TestBit {
    unsigned bit;
    const char *name;
};
// Appends one record to "/usr/local/test.LOG" for the listed tests;
// `clearName` forgets the tester name afterwards.
void appendTestLog(const char *argument, const std::vector<TestBit> &tests, bool clearName);

// The board identity EEPROM's work order, or "Error".
std::string workOrder();

} // namespace prodtest
