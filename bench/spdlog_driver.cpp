// SPDX-License-Identifier: MIT
// spdlog configured as trelvo_bench configures it, writing N records, for
// counting its instructions per record under callgrind.
//
// usage: spdlog_driver RECORDS
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    long records = std::strtol(argv[1], nullptr, 10);
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>("/tmp/spdlog_driver.txt",
                                                                       1048576, 1);
    auto net = std::make_shared<spdlog::logger>("net", sink);
    net->set_pattern("%E.%f pid:%P tid:%t %n: %v");
    net->flush_on(spdlog::level::trace);
    for (long i = 0; i < records; ++i)
        net->info("sent {} bytes to peer {} in {} us", 1400, "192.168.1.20", 37);
    return 0;
}
