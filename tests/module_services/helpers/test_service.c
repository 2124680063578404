/* A module service for the supervision and request tests. It reads request lines and acts on the payload
   word each one carries (the payload is a JSON text such as "env"); an object payload is answered {}. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* The loop in main takes one line at a time from standard input, picks a branch by the quoted word
   at its start, and sends any answer to standard output through reply and write_all. End of input
   or a read error ends the process with status 0. */
extern char** environ;

/* A write may take only part of the bytes, so this repeats with the rest until all are out. */
static int write_all(const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(1, bytes, size);
    if (n <= 0) return -1;
    bytes += n;
    size -= (size_t)n;
  }
  return 0;
}

static int reply(const char* text) { return write_all(text, strlen(text)); }

/* Gives the soft limit, with -1 for unlimited and -2 when it cannot be read. */
static long limit_of(int resource) {
  struct rlimit value;
  if (getrlimit(resource, &value) != 0) return -2;
  return value.rlim_cur == RLIM_INFINITY ? -1 : (long)value.rlim_cur;
}

/* {"cwd":"...","env":["A=b",...],"core":N,"nproc":N}; the tests use no quote or backslash in these. */
static void describe(void) {
  static char out[16384];
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == NULL) strcpy(cwd, "?");
  size_t at = (size_t)snprintf(out, sizeof out, "{\"core\":%ld,\"cwd\":\"%s\",\"env\":[", limit_of(RLIMIT_CORE), cwd);
  for (char** e = environ; *e != NULL && at < sizeof out - 512; ++e) {
    at += (size_t)snprintf(out + at, sizeof out - at, "%s\"%s\"", e == environ ? "" : ",", *e);
  }
  snprintf(out + at, sizeof out - at, "],\"nproc\":%ld}\n", limit_of(RLIMIT_NPROC));
  reply(out);
}

/* For "env", n is 3 and the closing quote must stand at index 4, so a longer word such as "envy"
   does not match. */
static int is(const char* line, const char* word) {
  size_t n = strlen(word);
  return line[0] == '"' && strncmp(line + 1, word, n) == 0 && line[n + 1] == '"';
}

int main(void) {
  static char line[70000];
  for (;;) {
    size_t size = 0;
    for (;;) {
      ssize_t n = read(0, line + size, 1);
      if (n <= 0) return 0;
      if (line[size] == '\n') break;
      /* Keeps room for the terminator: 69998 bytes before the newline still fit, one more exits
         with 3. */
      if (++size >= sizeof line - 1) return 3;
    }
    line[size] = '\0';
    if (is(line, "env")) {
      describe();
    } else if (is(line, "fork")) {
      pid_t pid = fork();
      if (pid == 0) _exit(0);
      if (pid > 0) waitpid(pid, NULL, 0);
      reply(pid < 0 ? "{\"fork\":\"refused\"}\n" : "{\"fork\":\"made\"}\n");
    } else if (is(line, "stop")) {
      /* SIGSTOP cannot be caught or ignored; after a SIGCONT the loop reads on, leaving this
         request unanswered. */
      raise(SIGSTOP);
    } else if (is(line, "crash")) {
      *(volatile int*)0 = 1;
    } else if (is(line, "ignore-term")) {
      signal(SIGTERM, SIG_IGN);
      reply("{}\n");
    } else if (is(line, "silent")) {
      for (;;) pause();
    } else if (is(line, "two-lines")) {
      reply("{}\n{}\n");
    } else if (is(line, "newline")) {
      reply("\n");
    } else if (is(line, "no-newline-exit")) {
      reply("{}");
      return 0;
    } else if (is(line, "exit")) {
      return 0;
    } else if (is(line, "oversized")) {
      /* One JSON string line: two quotes, 65597 letters and the newline make 65600 bytes. */
      static char big[65600];
      memset(big, 'a', sizeof big);
      big[0] = '"';
      big[sizeof big - 2] = '"';
      big[sizeof big - 1] = '\n';
      write_all(big, sizeof big);
    } else if (is(line, "echo-size")) {
      reply("{\"size\":\"echo\"}\n");
    } else {
      reply("{}\n");
    }
  }
}
