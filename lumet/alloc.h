#pragma once

namespace lumet {

// Keeps buffers of up to a few MiB in malloc's arenas. Requests and replies
// carry up to about 1 MiB each; with glibc's defaults such a buffer may come
// from a fresh mmap() every time, and touching a megabyte of new pages per
// request costs more than moving the bytes (ten times more on a virtual
// machine). Call once at the start of a program that moves large frames.
void KeepLargeBuffersInHeap();

}  // namespace lumet
