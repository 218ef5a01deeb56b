/*
 * Runs a command server and a worker on two threads that share one MessageQueue. The server thread
 * blocks in StartServer, which queues what arrives; the worker passes each message it takes to
 * parse_data with the caller's handler. Once the server has returned, `finish` lets the worker
 * stop. A started agent must be joined, which frees it.
 */
#include "testutils.h"

#include <atomic>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace {

std::atomic<int> printReceived{0};

struct Agent {
    MessageQueue *queue;
    int port;
    tp_handler check_commands;
    std::atomic<bool> finish{false};
    pthread_t server;
    pthread_t worker;
};

void *thread_server(void *argument)
{
    Agent *agent = static_cast<Agent *>(argument);
    StartServer(agent->queue, agent->port);
    agent->finish = true;
    return nullptr;
}

// `finish` is looked at only after an empty take, so a backlog is worked through first. An idle
// worker looks about once a second.
void *thread_queue(void *argument)
{
    Agent *agent = static_cast<Agent *>(argument);
    for (;;) {
        const char *message = dequeue(agent->queue);
        if (message) {
            if (printReceived) {
                std::printf("Received - %s\n", message);
                std::fflush(stdout);
            }
            parse_data(agent->check_commands, message);
            continue;
        }
        if (agent->finish)
            break;
        sleep(1);
    }
    // `finish` is set after StartServer returns, so the server no longer uses the queue.
    destroy_queue(agent->queue);
    agent->queue = nullptr;
    return nullptr;
}

} // namespace

struct TpAgent : Agent {};

void tp_print_received(int on)
{
    printReceived = on;
}

// A port that cannot be bound gives no null here: the agent is returned, its server thread ends
// and tp_agent_finished() turns true.
TpAgent *tp_agent_start(int port, tp_handler check_commands)
{
    TpAgent *agent = new TpAgent();
    agent->queue = new_queue();
    agent->port = port;
    agent->check_commands = check_commands;
    if (!agent->queue) {
        delete agent;
        return nullptr;
    }
    if (pthread_create(&agent->server, nullptr, thread_server, agent) != 0) {
        destroy_queue(agent->queue);
        delete agent;
        return nullptr;
    }
    if (pthread_create(&agent->worker, nullptr, thread_queue, agent) != 0) {
        // The server ends only on the kill message: send it, then wait.
        kill_self();
        pthread_join(agent->server, nullptr);
        destroy_queue(agent->queue);
        delete agent;
        return nullptr;
    }
    return agent;
}

void tp_agent_join(TpAgent *agent)
{
    if (!agent)
        return;
    pthread_join(agent->server, nullptr);
    pthread_join(agent->worker, nullptr);
    delete agent;
}

bool tp_agent_finished(TpAgent *agent)
{
    return agent && agent->finish;
}

int tp_run_agent(int port, tp_handler check_commands)
{
    TpAgent *agent = tp_agent_start(port, check_commands);
    if (!agent)
        return -1;
    tp_agent_join(agent);
    return 0;
}
