-- Tables of the "main" database: configuration and current state.
-- Each table is created only when missing; texts are utf8mb4.
--
-- gnss_device and gnss_status are joined by statements that name most
-- columns without their table: a column name may be in one of the two only
-- (fid and fver, always named with their table, are in both).

-- Stations, found by ftid.
CREATE TABLE IF NOT EXISTS `gnss_device` (
  `fid` int NOT NULL AUTO_INCREMENT,
  `ftid` varchar(64) NOT NULL,
  `fcode` varchar(64) NULL DEFAULT NULL,
  `fname` varchar(255) NULL DEFAULT NULL,
  -- mount point (mp_info.fname)
  `fmap` varchar(64) NULL DEFAULT NULL,
  -- sys_projects.fid
  `fproject` varchar(64) NULL DEFAULT NULL,
  -- sys_conf.fid
  `fconfid` varchar(64) NULL DEFAULT NULL,
  `fnetprovider` varchar(64) NULL DEFAULT NULL,
  `fbelong` varchar(255) NULL DEFAULT NULL,
  -- device type; holding "JO": online flag follows the analyser records
  `ftype` varchar(64) NULL DEFAULT NULL,
  `fver` varchar(128) NULL DEFAULT NULL,
  -- 0 inactive, 2 maintenance, 4 test
  `fstatus` int NULL DEFAULT 1,
  -- 1 online, 0 offline
  `fwarnstatus` int NULL DEFAULT 0,
  -- 3 fault, 0 none
  `falarm` int NULL DEFAULT 0,
  -- alarm reasons, each ending with "|"
  `fdesc` text NULL,
  `fuptime` datetime NULL DEFAULT NULL,
  `fgrade` varchar(64) NULL DEFAULT NULL,
  `fcreatetime` datetime NULL DEFAULT CURRENT_TIMESTAMP,
  `ffindaddr` varchar(255) NULL DEFAULT NULL,
  `factaddr` varchar(255) NULL DEFAULT NULL,
  `faddrurl` varchar(255) NULL DEFAULT NULL,
  `flinkman` varchar(255) NULL DEFAULT NULL,
  `flinktel` varchar(255) NULL DEFAULT NULL,
  `fimageUrl` varchar(255) NULL DEFAULT NULL,
  PRIMARY KEY (`fid`),
  UNIQUE KEY `uk_ftid` (`ftid`),
  KEY `idx_fcode` (`fcode`),
  KEY `idx_fmap` (`fmap`),
  KEY `idx_fproject` (`fproject`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Latest status of each station, found by fid (= gnss_device.ftid).
-- Readings the report lacked are stored as 999.
CREATE TABLE IF NOT EXISTS `gnss_status` (
  `fid` varchar(64) NOT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `ftime2` datetime NULL DEFAULT NULL,
  `ftemp` double NULL DEFAULT NULL,
  `fram` double NULL DEFAULT NULL,
  `fcpu` double NULL DEFAULT NULL,
  `fmonitor` double NULL DEFAULT NULL,
  `fmonitorall` double NULL DEFAULT NULL,
  `fmemall` double NULL DEFAULT NULL,
  `finputvoltage` double NULL DEFAULT NULL,
  `fbatteryvoltage` double NULL DEFAULT NULL,
  `finputfilterV` double NULL DEFAULT NULL,
  `finputVRaw` double NULL DEFAULT NULL,
  `fbatteryVRaw` double NULL DEFAULT NULL,
  `fstatuscnt` int NULL DEFAULT NULL,
  `fver` varchar(128) NULL DEFAULT NULL,
  `frun` double NULL DEFAULT NULL,
  `flng` double NULL DEFAULT NULL,
  `flat` double NULL DEFAULT NULL,
  `fhigh` double NULL DEFAULT NULL,
  `fsendbyte` double NULL DEFAULT NULL,
  `frecvbyte` double NULL DEFAULT NULL,
  `ftxspeed` double NULL DEFAULT NULL,
  `frxspeed` double NULL DEFAULT NULL,
  `frssi` varchar(255) NULL DEFAULT NULL,
  -- 1 battery, 0 external supply; NULL reads as 0
  `fbatteryflag` int NULL DEFAULT NULL,
  `frawwritedelay` double NULL DEFAULT NULL,
  `fgnsssat` int NULL DEFAULT NULL,
  `fimei` varchar(64) NULL DEFAULT NULL,
  `fimei_t` varchar(64) NULL DEFAULT NULL,
  `fccid` varchar(64) NULL DEFAULT NULL,
  `fccid_t` varchar(64) NULL DEFAULT NULL,
  `fcops` varchar(64) NULL DEFAULT NULL,
  `fcops_t` varchar(64) NULL DEFAULT NULL,
  `flogversion` varchar(255) NULL DEFAULT NULL,
  PRIMARY KEY (`fid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Latest correction delay of each mount point, found by fid.
CREATE TABLE IF NOT EXISTS `gnss_delay` (
  `fid` varchar(64) NOT NULL,
  `ftype` int NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `fdelay2` double NULL DEFAULT NULL,
  `fspeed2` double NULL DEFAULT NULL,
  `fdelay` double NULL DEFAULT NULL,
  `fspeed` double NULL DEFAULT NULL,
  `fuptime` datetime NULL DEFAULT NULL,
  PRIMARY KEY (`fid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Latest status of each caster, found by fuuid.
CREATE TABLE IF NOT EXISTS `gnss_caster_status` (
  `fuuid` varchar(64) NOT NULL,
  `fntripclt` int NULL DEFAULT NULL,
  `fntripsvr` int NULL DEFAULT NULL,
  `fplugid` varchar(64) NULL DEFAULT NULL,
  `frunsecs` double NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  -- 1 alive, 0 not
  `ftype` int NULL DEFAULT NULL,
  PRIMARY KEY (`fuuid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Latest sky-plot and signal-to-noise record of each mount point, found by id.
CREATE TABLE IF NOT EXISTS `gnss_rtcm_sky_analyzer` (
  `id` varchar(64) NOT NULL,
  `plugid` varchar(64) NULL DEFAULT NULL,
  `uuid` varchar(64) NULL DEFAULT NULL,
  `type` varchar(32) NULL DEFAULT NULL,
  `datamsg` mediumtext NULL,
  `ftime` datetime NULL DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `gnss_rtcm_snr_analyzer` (
  `id` varchar(64) NOT NULL,
  `plugid` varchar(64) NULL DEFAULT NULL,
  `uuid` varchar(64) NULL DEFAULT NULL,
  `type` varchar(32) NULL DEFAULT NULL,
  `datamsg` mediumtext NULL,
  `ftime` datetime NULL DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Mount points, found by fname.
CREATE TABLE IF NOT EXISTS `mp_info` (
  `fname` varchar(64) NOT NULL,
  -- gnss_stream_server.ftid
  `fbelongid` varchar(64) NULL DEFAULT NULL,
  -- the mount point's password, plain
  `fconf` varchar(255) NULL DEFAULT NULL,
  -- 2: fed by an NTRIP server
  `ftype` int NULL DEFAULT NULL,
  `frawselect` int NULL DEFAULT NULL,
  `fobsselect` int NULL DEFAULT NULL,
  `fephselect` int NULL DEFAULT NULL,
  PRIMARY KEY (`fname`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Casters, found by ftid.
CREATE TABLE IF NOT EXISTS `gnss_stream_server` (
  `ftid` varchar(64) NOT NULL,
  `fcode` varchar(64) NULL DEFAULT NULL,
  -- the generated gateway configuration
  `fmsg` mediumtext NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `fnumber` varchar(255) NULL DEFAULT NULL,
  `faddr` varchar(255) NULL DEFAULT NULL,
  `fmpaddr` varchar(255) NULL DEFAULT NULL,
  `fstatusfrequency` varchar(255) NULL DEFAULT NULL,
  `fheartbeat` varchar(255) NULL DEFAULT NULL,
  `frawdatapath` varchar(255) NULL DEFAULT NULL,
  `fobspath` varchar(255) NULL DEFAULT NULL,
  `fephpath` varchar(255) NULL DEFAULT NULL,
  PRIMARY KEY (`ftid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Web users, who are also the NTRIP client users.
CREATE TABLE IF NOT EXISTS `sys_users` (
  `fid` varchar(64) NOT NULL,
  `fname` varchar(128) NULL DEFAULT NULL,
  -- lower-case hex MD5 of the password
  `fpassword` varchar(64) NULL DEFAULT NULL,
  -- mount points usable as NTRIP client, or "*"
  `fmplist` text NULL,
  -- comma list of project ids; empty or "*" for all
  `fproject` text NULL,
  `fdesc` varchar(255) NULL DEFAULT NULL,
  PRIMARY KEY (`fid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `sys_projects` (
  `fid` varchar(64) NOT NULL,
  `fname` varchar(128) NULL DEFAULT NULL,
  PRIMARY KEY (`fid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Station configurations and stored commands, found by fid or fcaption.
CREATE TABLE IF NOT EXISTS `sys_conf` (
  `fid` varchar(64) NOT NULL,
  `fcaption` varchar(255) NULL DEFAULT NULL,
  `fconfshow` mediumtext NULL,
  `fconf` mediumtext NULL,
  `fotherconf` mediumtext NULL,
  `fnecessaryconf` mediumtext NULL,
  -- 0 with caption "vey-versionupdata": upgrade command; 5: firmware command
  `ftype` int NULL DEFAULT NULL,
  PRIMARY KEY (`fid`),
  KEY `idx_fcaption` (`fcaption`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Instant alarm subscriptions and scheduled report subscriptions.
CREATE TABLE IF NOT EXISTS `gnss_sub_management` (
  `fid` int NOT NULL AUTO_INCREMENT,
  -- comma lists: phone numbers, project ids, devices
  `fcondet` text NULL,
  `fpro` text NULL,
  `fequ` text NULL,
  -- 1 temperature warnings, 2 faults
  `fcate` int NULL DEFAULT NULL,
  -- 4 leads to an SMS
  `fmetinfo` int NULL DEFAULT NULL,
  `falert` varchar(255) NULL DEFAULT NULL,
  `fproject` text NULL,
  `fuserid` varchar(64) NULL DEFAULT NULL,
  `ftime` varchar(255) NULL DEFAULT NULL,
  PRIMARY KEY (`fid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `gnss_sub_management_from` (
  `fid` int NOT NULL AUTO_INCREMENT,
  `fcondet` text NULL,
  `fpro` text NULL,
  `fequ` text NULL,
  `fcate` int NULL DEFAULT NULL,
  `fmetinfo` int NULL DEFAULT NULL,
  `falert` varchar(255) NULL DEFAULT NULL,
  `fproject` text NULL,
  `fuserid` varchar(64) NULL DEFAULT NULL,
  -- hours of the day at which the report is sent
  `ftime` varchar(255) NULL DEFAULT NULL,
  PRIMARY KEY (`fid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Latest data speed of each station, found by fid.
CREATE TABLE IF NOT EXISTS `gnss_speed` (
  `fid` varchar(64) NOT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `fspeed` double NULL DEFAULT NULL,
  PRIMARY KEY (`fid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Latest session of each mount point, found by fmpid; fstarttime is kept
-- from the first report.
CREATE TABLE IF NOT EXISTS `gnss_mp_status` (
  `fmpid` varchar(64) NOT NULL,
  `fstarttime` datetime NULL DEFAULT NULL,
  `flasttime` datetime NULL DEFAULT NULL,
  `ffrom` varchar(255) NULL DEFAULT NULL,
  `fstatus` varchar(32) NULL DEFAULT NULL,
  `fsendbyte` double NULL DEFAULT NULL,
  `frecvbyte` double NULL DEFAULT NULL,
  PRIMARY KEY (`fmpid`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Developer keys; fstatus "0" switches access off.
CREATE TABLE IF NOT EXISTS `gnss_developer` (
  `fid` int NOT NULL AUTO_INCREMENT,
  `fuserid` varchar(64) NULL DEFAULT NULL,
  `fkey` varchar(64) NOT NULL,
  `fapplication` varchar(255) NULL DEFAULT NULL,
  `fstatus` varchar(16) NULL DEFAULT NULL,
  `fdesc` varchar(255) NULL DEFAULT NULL,
  PRIMARY KEY (`fid`),
  UNIQUE KEY `uk_fkey` (`fkey`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Site positions written through the built-in resource "basic.goods".
CREATE TABLE IF NOT EXISTS `site_info` (
  `id` varchar(64) NOT NULL,
  `time` datetime NULL DEFAULT NULL,
  `rovere` double NULL DEFAULT NULL,
  `rovern` double NULL DEFAULT NULL,
  `roveru` double NULL DEFAULT NULL,
  `fcreatetime` datetime NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Firmware commands sent to stations, one row each.
CREATE TABLE IF NOT EXISTS `gnss_firmware_update` (
  `fid` varchar(64) NULL DEFAULT NULL,
  `ftime` datetime NULL DEFAULT NULL,
  `fname` varchar(255) NULL DEFAULT NULL,
  KEY `idx_fid` (`fid`)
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
