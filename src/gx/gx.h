// The graphics front end: the GX command stream, vertex loading, shader generation, textures and draw
// submission, and the graphics back-end table through which the front end reaches the renderer.
//
// Chief header of the graphics front end. The front end never includes the renderer's headers: every
// call into the renderer goes through `gx_backend`, chosen once before the window is made.
#pragma once

#include <stdint.h>

struct GLFWwindow;

// ---- shared records ----

// A rectangle of embedded-framebuffer pixels.
struct gx_rectangle {
    int32_t x, y, width, height;
};

// One attribute of the host vertex as the back end's vertex input reads it.
struct gx_vertex_attribute {
    uint32_t location;
    uint32_t components;
    uint32_t kind;   // 0 32-bit float, 1 unsigned byte
    uint32_t offset; // bytes from the start of the host vertex
};

// ---- the graphics back-end table ----

// Every slot is filled; a back end with nothing to do for one says so in a two-line function.
struct gx_backend_table {
    const char *name;
    // Window hints the back end needs; called before the window is made, on the main thread.
    void (*window_prepare)(void);
    // The window exists: make what pictures are shown through. Main thread.
    void (*window_ready)(GLFWwindow *window);
    // Makes the renderer's device and frame resources; the attributes describe the host vertex.
    void (*start)(const gx_vertex_attribute *attributes, int count, int stride);
    // Ends the frame and shows the given rectangle of the picture in the window, then begins the next.
    void (*present)(const gx_rectangle *rectangle);
};

// ---- gx_backend.cpp: choosing the back end ----

// The back end every front-end module calls; null until gx_backend_choose.
extern const gx_backend_table *gx_backend;
// The back ends this build has.
extern const gx_backend_table gx_backend_vulkan;

// Chooses the back end (SKERRY_RENDERER may name it); stops when it names one this build lacks.
void gx_backend_choose(void);
