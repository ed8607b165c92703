#pragma once

#include <zmq.hpp>

// The process-wide ZeroMQ context of the local IPC channel. The Central link
// keeps a context of its own so that stopping it never disturbs the IPC peers.
class zmq_Context
{
public:
    static zmq_Context &instance();

    zmq::context_t &context() { return m_context; }

    zmq_Context(const zmq_Context &) = delete;
    zmq_Context &operator=(const zmq_Context &) = delete;

private:
    explicit zmq_Context(int ioThreads);
    ~zmq_Context();

    zmq::context_t m_context;
};
