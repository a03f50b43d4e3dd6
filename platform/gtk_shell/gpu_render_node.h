#pragma once
// Whether the web view can paint with a GPU.
//
// WebKitGTK composites and paints through GL. Where no DRM render node can be
// opened (no GPU, a virtual machine, a headless or remote X server), that GL is
// Mesa's software rasteriser, whose shaders are compiled on first use: each of
// the interface's first frames then costs hundreds of milliseconds that the
// CPU painter does in a few. The shell asks this once, before its web view.

#include <string>

namespace zarim {

// True when `dri_dir` holds a render node ("renderD…", a character device,
// not a link) that this process can open for reading and writing.
bool gpu_render_node_available(const std::string& dri_dir = "/dev/dri");

}  // namespace zarim
