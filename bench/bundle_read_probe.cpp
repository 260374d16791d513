// The start step's work on a bundle file, timed: the bounded read and the
// outer form (PEM armour or the bytes as they are). Run under /usr/bin/time -v
// for the peak memory of one such start.
//
// usage: bundle_read_probe FILE [RUNS]   (default 1 run; prints the median)
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bundle_file.h"
#include "quillomat.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    std::vector<double> ms;
    std::size_t bundle_size = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto file = read_bundle_file(path);
        auto bundle = file ? bundle_from_file_bytes(*file) : std::nullopt;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!bundle) {
            std::printf("refused or unreadable\n");
            return 1;
        }
        bundle_size = bundle->size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%zu bundle bytes, median %.2f ms of %d runs\n", bundle_size, ms[ms.size() / 2], runs);
    return 0;
}
