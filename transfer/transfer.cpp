#include "transfer.h"

#include "operations.h"
#include "request.h"
#include "target_dir.h"
#include "transfer_conflict.h"

#include <unistd.h>

#include <string_view>

namespace qelo::transfer {

namespace {

void writeLine(int fd, std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n <= 0) return;  // nobody to tell; the exit status still says it
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void runRequest(std::string_view bytes) {
    const Request request = parseRequest(bytes);
    const TargetDir target = openTargetDir(request);
    const std::string operation = stringField(request.doc, "operation");
    if (operation == "apply") {
        apply(request.doc, target.dir.get(), target.name);
    } else if (operation == "recover") {
        recover(request.doc, target.dir.get(), target.name);
    } else {
        refuse();
    }
}

int transferMain(int in, int out) {
    bool ok = false;
    try {
        runRequest(readRequest(in));
        ok = true;
    } catch (...) {
        // Any failure, refusal or not, is reported the same way.
    }
    writeLine(out, ok ? "{\"ok\":true}\n" : "{\"ok\":false}\n");
    return ok ? 0 : 1;
}

}  // namespace qelo::transfer
