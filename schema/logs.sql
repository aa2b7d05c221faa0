-- Tables of the "logs" database: histories and statistics. Each table is
-- created only when missing; texts are utf8mb4. The monthly families are in
-- monthly/ and are created by their own runs.

-- Every status report of every station (the columns of the monthly status
-- family that the station status handler writes).
CREATE TABLE IF NOT EXISTS `gnss_real_status` (
  `fid` varchar(64) NOT NULL DEFAULT '',
  `ftime` datetime NULL DEFAULT NULL,
  `ftime2` datetime NULL DEFAULT NULL,
  `ftemp` double NULL DEFAULT NULL,
  `fram` double NULL DEFAULT NULL,
  `fcpu` double NULL DEFAULT NULL,
  `fmonitor` double NULL DEFAULT NULL,
  `finputvoltage` double NULL DEFAULT NULL,
  `finputfilterV` double NULL DEFAULT NULL,
  `finputVRaw` double NULL DEFAULT NULL,
  `fbatteryVRaw` double NULL DEFAULT NULL,
  `fstatuscnt` int NULL DEFAULT NULL,
  `fbatteryvoltage` double NULL DEFAULT NULL,
  `fver` varchar(128) NULL DEFAULT NULL,
  `frun` double NULL DEFAULT NULL,
  `flng` double NULL DEFAULT NULL,
  `flat` double NULL DEFAULT NULL,
  `fhigh` double NULL DEFAULT NULL,
  `fsendbyte` double NULL DEFAULT NULL,
  `frecvbyte` double NULL DEFAULT NULL,
  `ftxspeed` double NULL DEFAULT NULL,
  `frxspeed` double NULL DEFAULT NULL,
  -- 1 normal report, 0 abnormal
  `ftype` int NULL DEFAULT NULL,
  `fmonitorall` double NULL DEFAULT NULL,
  `fmemall` double NULL DEFAULT NULL,
  `fbatteryflag` int NULL DEFAULT NULL,
  `fbatteryflag_cnt` int NULL DEFAULT NULL,
  `frawwritedelay` double NULL DEFAULT NULL,
  `fgnsssat` int NULL DEFAULT NULL,
  `frssi` varchar(255) NULL DEFAULT NULL,
  `fmsg` text NULL,
  KEY `idx_fid_ftime2` (`fid`, `ftime2`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Alarm transitions of the stations.
CREATE TABLE IF NOT EXISTS `gnss_alarm_history` (
  -- station id
  `fname` varchar(64) NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `fmsg` text NULL,
  KEY `idx_fname_ftime` (`fname`, `ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The current session of each mount point, found by fmpid.
CREATE TABLE IF NOT EXISTS `gnss_mp_sessions_test_log` (
  `fmpid` varchar(64) NOT NULL,
  `fsessionid` varchar(64) NULL DEFAULT NULL,
  `fstarttime` datetime NULL DEFAULT NULL,
  `flasttime` datetime NULL DEFAULT NULL,
  `ffrom` varchar(255) NULL DEFAULT NULL,
  `fstatus` varchar(32) NULL DEFAULT NULL,
  `fsendbyte` double NULL DEFAULT NULL,
  `frecvbyte` double NULL DEFAULT NULL,
  PRIMARY KEY (`fmpid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Offline intervals of the mount points (each also goes into the mount
-- point's monthly offline table); one interval is stored once.
CREATE TABLE IF NOT EXISTS `gnss_mp_offline_statistic_log` (
  `fmpid` varchar(64) NOT NULL,
  `fofflinestart` datetime NOT NULL,
  `fofflineend` datetime NOT NULL,
  `fsec` double NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `flasttime` datetime NULL DEFAULT NULL,
  PRIMARY KEY (`fmpid`, `fofflinestart`, `fofflineend`),
  KEY `idx_ftime` (`ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Per-station state of the batch operations, found by ftid, fsign, fmode.
CREATE TABLE IF NOT EXISTS `gnss_batch_log` (
  `ftid` varchar(64) NOT NULL,
  -- batch key
  `fsign` varchar(64) NOT NULL,
  -- "策略下发" or "版本升级"
  `fmode` varchar(32) NULL DEFAULT NULL,
  `fmsg` varchar(255) NULL DEFAULT NULL,
  -- "等待", "成功" or "失败"
  `finformation` varchar(32) NULL DEFAULT NULL,
  -- 0 waiting or success, -1 failure
  `fcode` int NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `fdesc` text NULL,
  KEY `idx_batch` (`ftid`, `fsign`, `fmode`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- One row per publication of a command or configuration.
CREATE TABLE IF NOT EXISTS `gnss_strategy_status_log` (
  -- device or caster id
  `fname` varchar(64) NULL DEFAULT NULL,
  `fmsg` mediumtext NULL,
  -- "成功" or "失败"
  `fstatus` varchar(32) NULL DEFAULT NULL,
  `ferrmsg` text NULL,
  KEY `idx_fname` (`fname`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Session reports of the mount points with their source's connection.
CREATE TABLE IF NOT EXISTS `gnss_mp_sessions_type_log` (
  `fmpid` varchar(64) NULL DEFAULT NULL,
  `fsessionid` varchar(64) NULL DEFAULT NULL,
  `fsendbyte` double NULL DEFAULT NULL,
  `frecvbyte` double NULL DEFAULT NULL,
  `fconnected_flag` int NULL DEFAULT NULL,
  `fconn_n` int NULL DEFAULT NULL,
  `fdelaysecs` double NULL DEFAULT NULL,
  `flogin_t` varchar(64) NULL DEFAULT NULL,
  `ffrom` varchar(255) NULL DEFAULT NULL,
  `fspeed` double NULL DEFAULT NULL,
  -- source time
  `ftimestamp` datetime NULL DEFAULT NULL,
  -- receive time
  `ftime` datetime NULL DEFAULT NULL,
  KEY `idx_fmpid_ftime` (`fmpid`, `ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Every sky-plot and signal-to-noise record.
CREATE TABLE IF NOT EXISTS `gnss_rtcm_sky_analyzer_log` (
  `id` varchar(64) NULL DEFAULT NULL,
  `plugid` varchar(64) NULL DEFAULT NULL,
  `uuid` varchar(64) NULL DEFAULT NULL,
  `type` varchar(32) NULL DEFAULT NULL,
  `datamsg` mediumtext NULL,
  `ftime` datetime NULL DEFAULT NULL,
  KEY `idx_id_ftime` (`id`, `ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `gnss_rtcm_snr_analyzer_log` (
  `id` varchar(64) NULL DEFAULT NULL,
  `plugid` varchar(64) NULL DEFAULT NULL,
  `uuid` varchar(64) NULL DEFAULT NULL,
  `type` varchar(32) NULL DEFAULT NULL,
  `datamsg` mediumtext NULL,
  `ftime` datetime NULL DEFAULT NULL,
  KEY `idx_id_ftime` (`id`, `ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Receiver log lines read by default by the receiver-log route (not
-- written by this system).
CREATE TABLE IF NOT EXISTS `gnss_receiver_log` (
  `fid` bigint NOT NULL AUTO_INCREMENT,
  `fname` varchar(64) NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `ftime2` datetime NULL DEFAULT NULL,
  `fgrade` varchar(30) NULL DEFAULT NULL,
  `fglogdata` text NULL,
  `fsrc` text NULL,
  PRIMARY KEY (`fid`),
  KEY `idx_fname_ftime` (`fname`, `ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Receiver log lines that report an unreachable server, and a watchdog no
-- longer fed.
CREATE TABLE IF NOT EXISTS `gnss_receiver_server_fail_log` (
  `fname` varchar(64) NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `ftime2` datetime NULL DEFAULT NULL,
  `fgrade` varchar(30) NULL DEFAULT NULL,
  `fglogdata` text NULL,
  `fsrc` text NULL,
  KEY `idx_fname_ftime` (`fname`, `ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `gnss_receiver_feed_dog_stop_log` (
  `fname` varchar(64) NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `ftime2` datetime NULL DEFAULT NULL,
  `fgrade` varchar(30) NULL DEFAULT NULL,
  `fglogdata` text NULL,
  `fsrc` text NULL,
  KEY `idx_fname_ftime` (`fname`, `ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- One row per configuration fetch of a station (its restart).
CREATE TABLE IF NOT EXISTS `gnss_restart_history` (
  `fname` varchar(64) NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `fmsg` varchar(255) NULL DEFAULT NULL,
  KEY `idx_fname_ftime` (`fname`, `ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Failed version-upgrade polls.
CREATE TABLE IF NOT EXISTS `gnss_strategy_status_fail_log` (
  `fname` varchar(64) NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `fbeforever` varchar(64) NULL DEFAULT NULL,
  `fafterver` varchar(64) NULL DEFAULT NULL,
  `fstatus` varchar(64) NULL DEFAULT NULL,
  `fsigntime` datetime NULL DEFAULT NULL,
  KEY `idx_fname_ftime` (`fname`, `ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- One row per run of a report subscription: its name and schedule text.
CREATE TABLE IF NOT EXISTS `gnss_sendmsg_log` (
  `fid` bigint NOT NULL AUTO_INCREMENT,
  `fname` varchar(255) NULL DEFAULT NULL,
  `ftime` text NULL,
  `fcreatetime` datetime NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`fid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- SMS requests: temperature warnings and faults. fname is the station list
-- of a report or the station code of an instant alarm; fmsg the request.
CREATE TABLE IF NOT EXISTS `gnss_sub_management_warning` (
  `fid` bigint NOT NULL AUTO_INCREMENT,
  `fname` text NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `fmsg` text NULL,
  `fproject` text NULL,
  PRIMARY KEY (`fid`),
  KEY `idx_ftime` (`ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `gnss_sub_management_falut_log` (
  `fid` bigint NOT NULL AUTO_INCREMENT,
  `fname` text NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `fmsg` text NULL,
  `fproject` text NULL,
  PRIMARY KEY (`fid`),
  KEY `idx_ftime` (`ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Traffic statistics of the stations: bytes of an hour (stamped with the
-- hour counted up to), of a day (stamped with the moment of the run), and of
-- the month to date or a past month.
CREATE TABLE IF NOT EXISTS `gnss_robot_traffic_hour` (
  `fname` varchar(255) NOT NULL DEFAULT '',
  `fsendbyte` bigint NULL DEFAULT NULL,
  `frecvbyte` bigint NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  KEY `idx_fname_ftime` (`fname`, `ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `gnss_robot_traffic_data` (
  `fname` varchar(255) NOT NULL DEFAULT '',
  `fsendbyte` bigint NULL DEFAULT NULL,
  `frecvbyte` bigint NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  KEY `idx_fname_ftime` (`fname`, `ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `gnss_robot_traffic_mon` (
  `fname` varchar(255) NOT NULL DEFAULT '',
  `fsendbyte` bigint NULL DEFAULT NULL,
  `frecvbyte` bigint NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  KEY `idx_fname_ftime` (`fname`, `ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Failure statistics of the stations: offline gaps, battery and
-- no-satellite episodes of a day up to the run's hour (or the whole day),
-- stamped with the day.
CREATE TABLE IF NOT EXISTS `gnss_sitefailure_list` (
  `fcode` varchar(255) NULL DEFAULT NULL,
  `fproject` varchar(255) NULL DEFAULT NULL,
  `fnetprovider` varchar(255) NULL DEFAULT NULL,
  `fofflinenum` int NULL DEFAULT NULL,
  `fofflineduration` int NULL DEFAULT NULL,
  `fbatterynum` int NULL DEFAULT NULL,
  `fbatteryduration` int NULL DEFAULT NULL,
  `fgnsssatnum` int NULL DEFAULT NULL,
  `fgnsssatduration` int NULL DEFAULT NULL,
  `flongtime` int NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  KEY `idx_fcode_ftime` (`fcode`, `ftime`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The hour each mount point was last stamped, with its region; one row per
-- mount point.
CREATE TABLE IF NOT EXISTS `gnss_mp_sessions_offline_time_log` (
  `fmpid` varchar(64) NOT NULL,
  `flasttime` datetime NULL DEFAULT NULL,
  `fmovetime` datetime NULL DEFAULT NULL,
  `fregion` varchar(255) NULL DEFAULT NULL,
  PRIMARY KEY (`fmpid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Fault report of the stations, one row per station and even-hour run,
-- stamped with the run's hour: battery episodes, no-satellite flag and the
-- offline intervals of the station's mount point in the two hours before.
CREATE TABLE IF NOT EXISTS `gnss_faultreport_list` (
  `fid` bigint NOT NULL AUTO_INCREMENT,
  `fcode` varchar(64) NOT NULL DEFAULT '',
  -- battery voltage as written, six digits after the point
  `fbatteryvoltage` varchar(64) NULL DEFAULT NULL,
  `fbelong` varchar(255) NULL DEFAULT NULL,
  `fnetprovider` varchar(255) NULL DEFAULT NULL,
  `faultpowernum` int NULL DEFAULT NULL,
  `faultnetworknum` int NULL DEFAULT NULL,
  `fbatteryflag` int NULL DEFAULT NULL,
  `fgnssnosat` int NULL DEFAULT NULL,
  `fnetworkbreak` int NULL DEFAULT NULL,
  `fnetworkwarn` int NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  PRIMARY KEY (`fid`),
  KEY `idx_ftime_fcode` (`ftime`, `fcode`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- One row per transaction of the SQL-text queues, inserted inside it: a
-- pass whose COMMIT answer was lost learns whether the transaction landed
-- by inserting the same id again before rerunning its texts. A row is
-- removed once its answer is known.
CREATE TABLE IF NOT EXISTS `sqltext_pass_mark` (
  `fid` varchar(64) NOT NULL,
  `ftime` datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`fid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;
