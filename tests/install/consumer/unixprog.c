/* An ordinary UNIX program, unchanged: it names nothing of kivwinntlib and
 * finds <sys/msg.h> through the package's posix target. */
#include <sys/types.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

struct request {
    long mtype;
    char mtext[64];
};

int main(void)
{
    struct request r;
    int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);

    if (id == -1) {
        printf("unixprog: msgget: %s\n", errno == EINVAL ? "EINVAL" : strerror(errno));
        return 0;
    }
    r.mtype = 1;
    strcpy(r.mtext, "hello");
    if (msgsnd(id, &r, strlen(r.mtext) + 1, 0) == -1 || msgrcv(id, &r, sizeof r.mtext, 0, 0) == -1)
        perror("unixprog");
    printf("unixprog: %s\n", r.mtext);
    msgctl(id, IPC_RMID, NULL);
    return 0;
}
