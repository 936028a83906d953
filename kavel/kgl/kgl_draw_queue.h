// The shapes queued between flushes (rects, circles, convex polygons, lines) and the on-top
// layer that commands marked for it are set aside into, shared by the drivers that draw them.
#pragma once

#include <cstdint>
#include <vector>

#include "kavel/kgl/kgl_video.h"

struct kgl_DrawCommand {
    enum Kind : int32_t { RECT = 0, CIRCLE = 1, POLYGON = 2, LINE = 3, TEXT = 4 };

    int32_t kind = RECT;
    kv_vec2 position{0, 0};
    kv_vec2 size{0, 0};
    kgl_Color color;
    int32_t rotation = 0;  // kept, not applied: shapes are drawn axis-aligned
    kv_vec2 scale{1, 1};   // kept, not applied
    float radius = 0.0f;
    // A polygon carries its own points, so commands moved between the normal and on-top
    // queues can never draw each other's vertices.
    std::vector<kv_vec2> vertices;
    kv_vec2 line_start{0, 0};
    kv_vec2 line_end{0, 0};
    float line_width = 0.0f;  // kept, not applied: lines are drawn at the driver's one width
    bool on_top = false;
};

// What one flush draws: the shapes in queue order, then all lines in one go.
struct kgl_DrawPass {
    std::vector<kgl_DrawCommand> shapes;
    std::vector<kgl_DrawCommand> lines;
};

class kgl_DrawQueue {
public:
    void queue_rect(kv_vec2 position, kv_vec2 size, kgl_Color color, float rotation, kv_vec2 scale);
    void queue_circle(kv_vec2 position, float radius, kgl_Color color, kv_vec2 scale);
    void queue_polygon(const std::vector<kv_vec2>& points, kgl_Color color, kv_vec2 position, float rotation,
                       kv_vec2 scale);
    void queue_line(kv_vec2 start, kv_vec2 end, float width, kgl_Color color, kv_vec2 scale);
    void set_next_on_top() { _next_on_top = true; }

    // Empties the queue for a flush; the commands marked on top move to the on-top layer.
    kgl_DrawPass take();
    // Empties the on-top layer for its flush.
    kgl_DrawPass take_on_top();

    size_t queued_count() const { return _queued.size(); }
    size_t on_top_count() const { return _on_top.size(); }

private:
    void _queue(kgl_DrawCommand command);

    bool _next_on_top = false;
    std::vector<kgl_DrawCommand> _queued;
    std::vector<kgl_DrawCommand> _on_top;
};
