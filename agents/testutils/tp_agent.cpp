#include "testutils.h"

#include <atomic>
#include <pthread.h>
#include <unistd.h>

namespace {

struct Agent {
    MessageQueue *queue;
    int port;
    tp_handler check_commands;
    std::atomic<bool> finish{false};
};

void *thread_server(void *argument)
{
    Agent *agent = static_cast<Agent *>(argument);
    StartServer(agent->queue, agent->port);
    agent->finish = true;
    return nullptr;
}

void *thread_queue(void *argument)
{
    Agent *agent = static_cast<Agent *>(argument);
    for (;;) {
        const char *message = dequeue(agent->queue);
        if (message) {
            parse_data(agent->check_commands, message);
            continue;
        }
        if (agent->finish)
            break;
        sleep(1);
    }
    destroy_queue(agent->queue);
    agent->queue = nullptr;
    return nullptr;
}

} // namespace

int tp_run_agent(int port, tp_handler check_commands)
{
    Agent agent;
    agent.queue = new_queue();
    agent.port = port;
    agent.check_commands = check_commands;
    if (!agent.queue)
        return -1;
    pthread_t server, worker;
    if (pthread_create(&server, nullptr, thread_server, &agent) != 0) {
        destroy_queue(agent.queue);
        return -1;
    }
    if (pthread_create(&worker, nullptr, thread_queue, &agent) != 0) {
        // The server ends only on the kill message: send it, then wait.
        kill_self();
        pthread_join(server, nullptr);
        destroy_queue(agent.queue);
        return -1;
    }
    pthread_join(server, nullptr);
    pthread_join(worker, nullptr);
    return 0;
}
