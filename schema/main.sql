-- Tables of the "main" database: configuration and current state.
-- Each table is created only when missing; texts are utf8mb4.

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
