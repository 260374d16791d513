// The event pump: one worker event per 100 ms tick, its reaction, the boxes.
#include <QTimer>
#include <chrono>

#include "logger.h"
#include "quillomat.h"

void poll_worker_events(QTimer* timer, const ReceiveEnd& slave, Quillomat& w)
{
    timer->stop();
    w.flush_outbox();
    if (auto word = slave.receive_for(std::chrono::milliseconds(10)))
        logger::values("Unknown message", *word);
    timer->start();
}
