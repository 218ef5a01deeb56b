// Test Utilities: the link between a test computer and the test agents on
// units. One TestCommandMessage per TCP connection:
//
//   bytes 0-3    sender id   "0000" kill, "0001" soak_inspector, "0002" the
//                            receiver side, "0003" factory-prog, "0004" the
//                            transmitter side
//   bytes 4-9    version     "V1.0.0"
//   bytes 10-13  code        4 decimal digits: a command towards an agent, a
//                            result towards the test computer
//   bytes 14..   text        the argument or the result's words
//   then         one NUL
//
// Everything before the NUL is masked on the wire (mask_characters). An
// agent's command server reads at most 99 bytes of a connection.
#pragma once

#include <cstddef>

#define TP_VERSION "V0.0.1"
#define TP_MESSAGE_VERSION "V1.0.0"

constexpr int TP_PRODUCTION_PORT = 32000;
constexpr int TP_QUEUE_SLOTS = 20;
constexpr int TP_SLOT_SIZE = 100;
constexpr size_t TP_HEADER_LENGTH = 14;
constexpr size_t TP_MAX_MESSAGE = 99;

struct MessageQueue;

// The bounded queue between an agent's server thread and its worker; every
// operation takes the queue's lock.
MessageQueue *new_queue();
int queue_full(MessageQueue *queue);
int queue_empty(MessageQueue *queue);
// Copies at most 99 characters; a full queue prints "Queue is full." and
// drops the text.
void enqueue(MessageQueue *queue, const char *text);
// The oldest message, or null. It stays valid until the next dequeue (one
// consumer).
const char *dequeue(MessageQueue *queue);
void destroy_queue(MessageQueue *queue);

// The command server: one message per connection, unmasked and queued (with
// no queue, "No Queue." is printed), until the kill message (sender "0000",
// code "0000", text "Kill") has been queued or binding fails. Returns the
// close status of the listening socket (-1 when it could not be opened).
int server(MessageQueue *queue, int port);
int StartServer(MessageQueue *queue, int port);
int tp_start_server(MessageQueue *queue);

// Sends one message: 0, or 5 connection refused or failed, 6 no such host,
// 7 no socket, 8 write failed.
int tp_send_command(const char *senderId, const char *version, const char *code, const char *text,
                    const char *host, int port);

// Calls handler(code, argument) with bytes 10-13 as a decimal number and the
// text from byte 14 on. A message shorter than its head is not handed on.
typedef int (*tp_handler)(int code, char *argument);
void parse_data(tp_handler handler, const char *message);

// The IPv4 address of eth0 as dotted text in a 16-character buffer (empty
// when eth0 has none).
void get_self_address(char *address);

// Sends the kill message to this process's own command server (the port the
// last server() listened on), at the unit's eth0 address.
void kill_self();

// Masks or unmasks `text` in place; returns its final length.
int mask_characters(char *text);

// A newly allocated copy of the last component of `path`; free() it.
char *get_base_name(const char *path);

// The id of another running process whose command name is the base name of
// `path`, or -1.
long proc_find(const char *path);
// Ends the program with status 0 (after saying so) when another instance of
// `path` runs; otherwise -1.
int _check_process_running(const char *path);

// Fetches a board upgrade package from the test computer, runs it and
// reboots. A name that is not made of letters, digits, ".", "_" and "-", or
// longer than 24 characters, is refused (-1) before anything runs. Each step
// runs to its end with no limit and is never killed (TpRunOptions::runToEnd):
// the next step, and the reboot, wait for what it left running in its
// session for at most 5 minutes, then go on without it.
int upgrade_rx_board(const char *package);
int upgrade_tx_board(const char *package);

// The frame every agent runs: a new queue, the command server on `port` in
// one thread and the worker in another, which hands each message to
// `check_commands` (through parse_data) and, once the server has ended and
// the queue is empty, destroys the queue. Returns when both threads have
// been joined: 0, or -1 when the queue or a thread could not be made.
int tp_run_agent(int port, tp_handler check_commands);

// The same in two steps, for an agent whose main has work of its own while
// the threads run: start (null when the queue or a thread could not be
// made), then join (which also frees the handle).
struct TpAgent;
// With `on`, the worker prints "Received - %s\n" for every message it takes.
void tp_print_received(int on);
TpAgent *tp_agent_start(int port, tp_handler check_commands);
void tp_agent_join(TpAgent *agent);
// True once the agent's server has ended.
bool tp_agent_finished(TpAgent *agent);
