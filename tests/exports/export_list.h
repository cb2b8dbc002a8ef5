/*
 * The library's exported calls, one KIV_EXPORT(name) each. The includer
 * defines KIV_EXPORT; shared by the C and the C++ side of the exports test.
 */
/* lifecycle */
KIV_EXPORT(kiv_emu_libinit)
KIV_EXPORT(kiv_emu_libterm)
KIV_EXPORT(kiv_emu_libsvrcheck)
KIV_EXPORT(kiv_emu_libsvrset)
KIV_EXPORT(kiv_emu_libthrwait)
KIV_EXPORT(kiv_emu_calthrwait)
/* diagnostics */
KIV_EXPORT(kiv_emu_erroutput)
KIV_EXPORT(kiv_emu_errdump)
KIV_EXPORT(kiv_emu_errvalput)
KIV_EXPORT(kiv_emu_errvalput_ex)
KIV_EXPORT(kiv_emu_msgmodeset)
/* locks */
KIV_EXPORT(kiv_emu_mutex_init)
KIV_EXPORT(kiv_emu_mutex_destroy)
KIV_EXPORT(kiv_emu_mutex_lock)
KIV_EXPORT(kiv_emu_mutex_trylock)
KIV_EXPORT(kiv_emu_mutex_unlock)
KIV_EXPORT(kiv_emu_rwlock_init)
KIV_EXPORT(kiv_emu_rwlock_destroy)
KIV_EXPORT(kiv_emu_rw_rdlock)
KIV_EXPORT(kiv_emu_rw_wrlock)
KIV_EXPORT(kiv_emu_rw_tryrdlock)
KIV_EXPORT(kiv_emu_rw_trywrlock)
KIV_EXPORT(kiv_emu_rw_unlock)
/* message queues */
KIV_EXPORT(kiv_emu_msgget)
KIV_EXPORT(kiv_emu_msgctl)
KIV_EXPORT(kiv_emu_msgsnd)
KIV_EXPORT(kiv_emu_msgrcv)
/* semaphores */
KIV_EXPORT(kiv_emu_semget)
KIV_EXPORT(kiv_emu_semctl)
KIV_EXPORT(kiv_emu_semop)
/* shared memory */
KIV_EXPORT(kiv_emu_shmget)
KIV_EXPORT(kiv_emu_shmctl)
KIV_EXPORT(kiv_emu_shmat)
KIV_EXPORT(kiv_emu_shmdt)
/* signals */
KIV_EXPORT(kiv_emu_sigaddset)
KIV_EXPORT(kiv_emu_sigdelset)
KIV_EXPORT(kiv_emu_sigemptyset)
KIV_EXPORT(kiv_emu_sigfillset)
KIV_EXPORT(kiv_emu_sigprocmask)
KIV_EXPORT(kiv_emu_sigsuspend)
KIV_EXPORT(kiv_emu_kill)
KIV_EXPORT(kiv_emu_sigsend)
KIV_EXPORT(kiv_emu_sigaction)
KIV_EXPORT(kiv_emu_setitimer)
/* processes */
KIV_EXPORT(kiv_emu_wait)
KIV_EXPORT(kiv_emu_waitpid)
KIV_EXPORT(kiv_emu_execl)
KIV_EXPORT(kiv_emu_execle)
KIV_EXPORT(kiv_emu_getppid)
KIV_EXPORT(kiv_emu_sigprocstop)
/* keys */
KIV_EXPORT(kiv_emu_ftok)
KIV_EXPORT(kiv_emu_ftokdelete)
/* time */
KIV_EXPORT(kiv_emu_tzset)
KIV_EXPORT(kiv_emu_ctime_r)
KIV_EXPORT(kiv_emu_localtime_r)
KIV_EXPORT(kiv_emu_gettimeofday)
/* system information */
KIV_EXPORT(kiv_emu_sysinfo)
/* name services */
KIV_EXPORT(kiv_emu_gethostbyname)
KIV_EXPORT(kiv_emu_getservbyname)
KIV_EXPORT(kiv_emu_getpwnam)
KIV_EXPORT(kiv_emu_getgrnam)
KIV_EXPORT(kiv_emu_getgrgid)
/* files */
KIV_EXPORT(kiv_emu_fopen)
KIV_EXPORT(kiv_emu_fclose)
KIV_EXPORT(kiv_emu_fgets)
KIV_EXPORT(kiv_emu_access)
KIV_EXPORT(kiv_emu_mmap)
KIV_EXPORT(kiv_emu_munmap)
