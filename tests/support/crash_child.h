// Crash tests: runs a writer in a child process that reports its durable progress as
// fixed-size records on a pipe and may be killed (SIGKILL) at any point; the parent
// gets the records the child reported.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace crash_child {

// Runs `work(report_fd)` in a child that must end with _exit(0) or be killed with
// SIGKILL; returns every `Record` it wrote to the pipe, in order.
template <typename Record, typename Work>
std::vector<Record> run_all(Work work) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        work(fds[1]);
        _exit(0);
    }
    ::close(fds[1]);
    std::vector<Record> records;
    Record record{};
    while (read(fds[0], &record, sizeof record) == sizeof record)
        records.push_back(record);
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "child status " << status;
    return records;
}

// As `run_all`, returning only the last record (a default one when none).
template <typename Record, typename Work>
Record run(Work work) {
    const std::vector<Record> records = run_all<Record>(work);
    return records.empty() ? Record{} : records.back();
}

// Writes one record to the parent; a child that cannot report ends with code 4.
template <typename Record>
void report(int fd, const Record &record) {
    if (write(fd, &record, sizeof record) != sizeof record)
        _exit(4);
}

}  // namespace crash_child
