/*
 * Turns each queue_* call into a self-contained draw command, stamps it with the pending on-top
 * flag, and sorts the commands into passes when a driver flushes. take() empties the normal queue
 * and sets the on-top commands aside in a second list that only take_on_top() empties. An on-top
 * command is therefore drawn by the first take_on_top() that follows the take() that set it aside.
 * Each pass keeps shapes in queue order and lines in a list of their own.
 */
#include "kavel/kgl/kgl_draw_queue.h"

#include <utility>

namespace {

// Only LINE commands go to the lines list; every other kind, TEXT included, lands in shapes.
void add_to_pass(kgl_DrawPass& pass, kgl_DrawCommand&& command) {
    (command.kind == kgl_DrawCommand::LINE ? pass.lines : pass.shapes).push_back(std::move(command));
}

}  // namespace

void kgl_DrawQueue::_queue(kgl_DrawCommand command) {
    // The flag covers just this one command. After set_next_on_top, queue_rect and then
    // queue_circle, only the rect is on top.
    command.on_top = _next_on_top;
    _next_on_top = false;
    _queued.push_back(std::move(command));
}

void kgl_DrawQueue::queue_rect(kv_vec2 position, kv_vec2 size, kgl_Color color, float rotation, kv_vec2 scale) {
    kgl_DrawCommand c;
    c.kind = kgl_DrawCommand::RECT;
    c.position = position;
    c.size = size;
    c.color = color;
    // The rotation is truncated toward zero, so 45.9 becomes 45.
    c.rotation = static_cast<int32_t>(rotation);
    c.scale = scale;
    _queue(std::move(c));
}

void kgl_DrawQueue::queue_circle(kv_vec2 position, float radius, kgl_Color color, kv_vec2 scale) {
    kgl_DrawCommand c;
    c.kind = kgl_DrawCommand::CIRCLE;
    c.position = position;
    c.radius = radius;
    c.color = color;
    c.scale = scale;
    _queue(std::move(c));
}

void kgl_DrawQueue::queue_polygon(const std::vector<kv_vec2>& points, kgl_Color color, kv_vec2 position,
                                  float rotation, kv_vec2 scale) {
    // Returning here queues nothing and leaves a pending on-top flag for the next command.
    if (points.empty()) return;
    kgl_DrawCommand c;
    c.kind = kgl_DrawCommand::POLYGON;
    c.position = position;
    c.color = color;
    c.rotation = static_cast<int32_t>(rotation);
    c.scale = scale;
    c.vertices = points;
    _queue(std::move(c));
}

void kgl_DrawQueue::queue_line(kv_vec2 start, kv_vec2 end, float width, kgl_Color color, kv_vec2 scale) {
    kgl_DrawCommand c;
    c.kind = kgl_DrawCommand::LINE;
    c.line_start = start;
    c.line_end = end;
    c.line_width = width;
    c.color = color;
    c.scale = scale;
    _queue(std::move(c));
}

kgl_DrawPass kgl_DrawQueue::take() {
    std::vector<kgl_DrawCommand> queued;
    // Swapping the queue out empties it before the commands are moved.
    queued.swap(_queued);
    kgl_DrawPass pass;
    for (kgl_DrawCommand& command : queued) {
        // If take_on_top() is not called, these commands pile up across takes.
        if (command.on_top)
            _on_top.push_back(std::move(command));
        else
            add_to_pass(pass, std::move(command));
    }
    return pass;
}

kgl_DrawPass kgl_DrawQueue::take_on_top() {
    std::vector<kgl_DrawCommand> on_top;
    on_top.swap(_on_top);
    kgl_DrawPass pass;
    for (kgl_DrawCommand& command : on_top) add_to_pass(pass, std::move(command));
    return pass;
}
