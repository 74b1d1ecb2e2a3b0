/*
 * Logger is a process-wide log stream, itself an std::ofstream, reached only through getInstance
 * because its constructor is private and copying is deleted. The static calls share that one
 * instance and the ranked mutex from getMutex.
 */
#pragma once
// The service's text log: one time-stamped line per call, flushed at once.
#include <fstream>
#include <mutex>
#include <string>

#include "service/LockOrder.h"

enum LogLevel { INFO = 0, WARNING = 1, ERROR = 2, DEBUG = 3 };

class Logger : public std::ofstream {
public:
    using Mutex = velm::RankedMutex<std::mutex, velm::LockRank::Logger>;

    static void init();
    static void log(int level, const std::string& message);
    static Logger& getInstance();
    static Mutex& getMutex();
    static std::string toString(int level);
    static std::string getCurrentTime();
    static std::string getCurrentDate();
    static int daysBetween(int a, int b);
    static std::string GetLogFileName();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger() = default;
};
