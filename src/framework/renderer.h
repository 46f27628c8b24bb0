#pragma once

#include <filesystem>

// The way WebKit draws the page, chosen for the machine before WebKit starts.
namespace framework {

// On a machine without a GPU render node (no /dev/dri/renderD*: a virtual machine, a PC driven
// over a remote display), WebKit's DMA-BUF renderer draws every frame with a software GL and
// copies it, several times the processor time of its shared-memory renderer, for as long as
// anything on the page moves. There it is switched off (WEBKIT_DISABLE_DMABUF_RENDERER=1)
// unless the environment already says either way. Sets the environment: call it first in
// main, before any other thread exists. `dri` is where render nodes are looked for.
void choose_renderer(const std::filesystem::path& dri = "/dev/dri");

}  // namespace framework
