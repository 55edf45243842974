// Demonstrates what exists so far: the log line format and the text codecs.
#include "IUErrorLog.h"
#include "UFileErrorLog.h"

#include <cstdio>

int main()
{
    UFileErrorLog& log = processFileErrorLog();
    log.setOption(u"module_name", u"orvdemo");
    if (log.Open(u"orvdemo.log", u"w") != 0) {
        std::fprintf(stderr, "cannot open orvdemo.log\n");
        return 1;
    }
    ULOG(1, u"main()", u"demonstration line, value %d", 42);
    log.Close();
    std::FILE* f = std::fopen("orvdemo.log", "r");
    char buf[512];
    while (f && std::fgets(buf, sizeof buf, f))
        std::fputs(buf, stdout);
    if (f)
        std::fclose(f);
    return 0;
}
