/*
 * The byte layout callers rely on: KIV_SIZE(type, bytes) and
 * KIV_FIELD(type, field, offset, width) for each record of kivwinntlib.h.
 * The includer defines both; shared by the C and the C++ side of the test.
 */
KIV_SIZE(kiv_time_t, 4)

KIV_SIZE(kiv_mutex_t, 20)
KIV_FIELD(kiv_mutex_t, creator_pid, 0, 4)
KIV_FIELD(kiv_mutex_t, creator_tid, 4, 4)
KIV_FIELD(kiv_mutex_t, stamp_low, 8, 4)
KIV_FIELD(kiv_mutex_t, stamp_high, 12, 4)
KIV_FIELD(kiv_mutex_t, owner_slot, 16, 4)
KIV_SIZE(kiv_rwlock_t, 20)

KIV_SIZE(kiv_msqid_ds, 80)
KIV_FIELD(kiv_msqid_ds, msg_cbytes, 36, 4)
KIV_FIELD(kiv_msqid_ds, msg_qnum, 40, 4)
KIV_FIELD(kiv_msqid_ds, msg_qbytes, 44, 4)
KIV_FIELD(kiv_msqid_ds, msg_ctime, 72, 8)

KIV_SIZE(kiv_semid_ds, 52)
KIV_FIELD(kiv_semid_ds, sem_key, 24, 4)
KIV_FIELD(kiv_semid_ds, sem_nsems, 32, 2)
KIV_FIELD(kiv_semid_ds, sem_otime, 36, 8)
KIV_FIELD(kiv_semid_ds, sem_ctime, 44, 8)

KIV_SIZE(kiv_sembuf, 6)
KIV_FIELD(kiv_sembuf, sem_num, 0, 2)
KIV_FIELD(kiv_sembuf, sem_op, 2, 2)
KIV_FIELD(kiv_sembuf, sem_flg, 4, 2)

KIV_SIZE(kiv_shmid_ds, 80)
KIV_FIELD(kiv_shmid_ds, shm_key, 24, 4)
KIV_FIELD(kiv_shmid_ds, shm_segsz, 28, 4)
KIV_FIELD(kiv_shmid_ds, shm_lpid, 40, 4)
KIV_FIELD(kiv_shmid_ds, shm_cpid, 44, 4)
KIV_FIELD(kiv_shmid_ds, shm_nattch, 48, 4)
KIV_FIELD(kiv_shmid_ds, shm_atime, 56, 8)

KIV_SIZE(kiv_sigset_t, 16)
KIV_FIELD(kiv_sigset_t, words, 0, 16)

KIV_SIZE(kiv_sigaction_t, 24)
KIV_FIELD(kiv_sigaction_t, sa_flags, 0, 4)
KIV_FIELD(kiv_sigaction_t, sa_handler, 4, 4)
KIV_FIELD(kiv_sigaction_t, sa_mask, 8, 16)

KIV_SIZE(kiv_timeval, 8)
KIV_FIELD(kiv_timeval, tv_sec, 0, 4)
KIV_FIELD(kiv_timeval, tv_usec, 4, 4)

KIV_SIZE(kiv_itimerval, 16)
KIV_FIELD(kiv_itimerval, it_interval, 0, 8)
KIV_FIELD(kiv_itimerval, it_value, 8, 8)

KIV_SIZE(kiv_tm, 36)
KIV_FIELD(kiv_tm, tm_sec, 0, 4)
KIV_FIELD(kiv_tm, tm_min, 4, 4)
KIV_FIELD(kiv_tm, tm_hour, 8, 4)
KIV_FIELD(kiv_tm, tm_mday, 12, 4)
KIV_FIELD(kiv_tm, tm_mon, 16, 4)
KIV_FIELD(kiv_tm, tm_year, 20, 4)
KIV_FIELD(kiv_tm, tm_wday, 24, 4)
KIV_FIELD(kiv_tm, tm_yday, 28, 4)
KIV_FIELD(kiv_tm, tm_isdst, 32, 4)

KIV_SIZE(kiv_hostent, 16)
KIV_FIELD(kiv_hostent, h_name, 0, 4)
KIV_FIELD(kiv_hostent, h_aliases, 4, 4)
KIV_FIELD(kiv_hostent, h_addrtype, 8, 2)
KIV_FIELD(kiv_hostent, h_length, 10, 2)
KIV_FIELD(kiv_hostent, h_addr_list, 12, 4)

KIV_SIZE(kiv_servent, 16)
KIV_FIELD(kiv_servent, s_name, 0, 4)
KIV_FIELD(kiv_servent, s_aliases, 4, 4)
KIV_FIELD(kiv_servent, s_port, 8, 2)
KIV_FIELD(kiv_servent, s_proto, 12, 4)

KIV_SIZE(kiv_passwd, 36)
KIV_FIELD(kiv_passwd, pw_name, 0, 4)
KIV_FIELD(kiv_passwd, pw_passwd, 4, 4)
KIV_FIELD(kiv_passwd, pw_uid, 8, 4)
KIV_FIELD(kiv_passwd, pw_gid, 12, 4)
KIV_FIELD(kiv_passwd, pw_age, 16, 4)
KIV_FIELD(kiv_passwd, pw_comment, 20, 4)
KIV_FIELD(kiv_passwd, pw_gecos, 24, 4)
KIV_FIELD(kiv_passwd, pw_dir, 28, 4)
KIV_FIELD(kiv_passwd, pw_shell, 32, 4)

KIV_SIZE(kiv_group, 16)
KIV_FIELD(kiv_group, gr_name, 0, 4)
KIV_FIELD(kiv_group, gr_passwd, 4, 4)
KIV_FIELD(kiv_group, gr_gid, 8, 4)
KIV_FIELD(kiv_group, gr_mem, 12, 4)
